// The global `channel` library: queues of values between the coroutines of the state.
//
//   local ch = channel.make([capacity])   -- capacity 0 (the default): a hand-over
//   ch:send(value)                        -- waits while the queue is full
//   local ok, value = ch:receive()        -- waits while it is empty; ok is false once it is
//                                         -- closed and drained
//   ch:close()
//   local index, value, ok = channel.select(
//       {"|<-", ch1 [, function(ok, value) end]},   -- receive
//       {"<-|", ch2, value [, function() end]},      -- send
//       {"default" [, function() end]})              -- when no other case is ready
//
// All coroutines share one thread, so waiting is yielding: an operation that cannot go on yields
// the coroutine it runs in, and tries again when that coroutine is resumed. Outside a coroutine
// nothing else could ever make it ready, so it raises an error instead of hanging the run.
// A value may be nil. A send is ready while the queue holds fewer values than its capacity plus
// the receivers waiting on it, so a hand-over completes as soon as a receiver is waiting.
#include "collectdata/externallua/luastate/internal.h"

namespace ostrel::collectdata::externallua::luastate {
namespace {

constexpr char kSource[] = R"lua(
local setmetatable, getmetatable, error, type, select, unpack =
  setmetatable, getmetatable, error, type, select, unpack
local running, yield = coroutine.running, coroutine.yield

local NIL = {}
local Channel = {}
Channel.__index = Channel
Channel.__metatable = "channel"

local function isChannel(value)
  return type(value) == "table" and getmetatable(value) == "channel"
end

local function size(ch) return ch.last - ch.first + 1 end
local function canSend(ch) return ch.closed or size(ch) < ch.capacity + ch.receivers end
local function canReceive(ch) return ch.closed or size(ch) > 0 end

local function push(ch, value, level)
  if ch.closed then error("send on a closed channel", level) end
  ch.last = ch.last + 1
  if value == nil then value = NIL end
  ch.items[ch.last] = value
end

local function pop(ch)
  if size(ch) == 0 then return false, nil end
  local value = ch.items[ch.first]
  ch.items[ch.first] = nil
  ch.first = ch.first + 1
  if value == NIL then value = nil end
  return true, value
end

local function mustWait(what, level)
  if running() == nil then
    error(what .. " outside a coroutine would wait for ever", level + 1)
  end
end

local channel = {}

function channel.make(capacity)
  capacity = capacity or 0
  if type(capacity) ~= "number" or capacity < 0 or capacity % 1 ~= 0 then
    error("bad argument #1 to 'make' (capacity must be a whole number, 0 or more)", 2)
  end
  return setmetatable({items = {}, first = 1, last = 0, capacity = capacity, receivers = 0,
                       closed = false}, Channel)
end

function Channel:send(value)
  if not isChannel(self) then error("bad argument #1 to 'send' (channel expected)", 2) end
  while not canSend(self) do
    mustWait("send on a full channel", 2)
    yield()
  end
  push(self, value, 3)
end

function Channel:receive()
  if not isChannel(self) then error("bad argument #1 to 'receive' (channel expected)", 2) end
  if not canReceive(self) then
    mustWait("receive from an empty channel", 2)
    self.receivers = self.receivers + 1
    repeat yield() until canReceive(self)
    self.receivers = self.receivers - 1
  end
  return pop(self)
end

function Channel:close()
  if not isChannel(self) then error("bad argument #1 to 'close' (channel expected)", 2) end
  if self.closed then error("close of a closed channel", 2) end
  self.closed = true
end

function channel.select(...)
  local n = select("#", ...)
  local cases = {...}
  local default
  for i = 1, n do
    local case = cases[i]
    if type(case) ~= "table" then
      error("bad argument #" .. i .. " to 'select' (case expected)", 2)
    end
    local op = case[1]
    if op == "default" then
      default = i
    elseif (op ~= "|<-" and op ~= "<-|") or not isChannel(case[2]) then
      error("bad argument #" .. i .. " to 'select' (\"|<-\", \"<-|\" or \"default\" with a channel expected)", 2)
    end
  end
  local waiting = false
  while true do
    for i = 1, n do
      local case = cases[i]
      local op, ch = case[1], case[2]
      if op == "|<-" and canReceive(ch) then
        if waiting then ch.receivers = ch.receivers - 1 end
        local ok, value = pop(ch)
        if waiting then
          for j = 1, n do
            if j ~= i and cases[j][1] == "|<-" then cases[j][2].receivers = cases[j][2].receivers - 1 end
          end
        end
        if case[3] then case[3](ok, value) end
        return i, value, ok
      elseif op == "<-|" and canSend(ch) then
        if waiting then
          for j = 1, n do
            if cases[j][1] == "|<-" then cases[j][2].receivers = cases[j][2].receivers - 1 end
          end
        end
        push(ch, case[3], 3)
        if case[4] then case[4]() end
        return i
      end
    end
    if default then
      if cases[default][2] then cases[default][2]() end
      return default
    end
    if not waiting then
      mustWait("select", 2)
      waiting = true
      for i = 1, n do
        if cases[i][1] == "|<-" then cases[i][2].receivers = cases[i][2].receivers + 1 end
      end
    end
    yield()
  end
end

return channel
)lua";

}  // namespace

void OpenChannel(lua_State* L) {
  if (luaL_loadbuffer(L, kSource, sizeof kSource - 1, "=channel") != 0) lua_error(L);
  lua_call(L, 0, 1);
  lua_setglobal(L, "channel");
}

}  // namespace ostrel::collectdata::externallua::luastate
