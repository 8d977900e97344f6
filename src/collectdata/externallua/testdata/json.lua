-- JSON round trips and the encoder's refusals, each queued as one metric named by its case.
local json = require("json")
local metric = require("metric")

local function report(case, value, err)
  metric.add("lua_json", value or ("error: " .. tostring(err)), {case = case})
end

function collect()
  local recursive = {}
  recursive.self = recursive
  local encodes = {
    {"array", {1, "two", true}},
    {"object", {b = 1, a = {c = "<x>"}}},
    {"empty", {}},
    {"nil", nil},
    {"fraction", 0.5},
    {"sparse", {[1] = "a", [3] = "c"}},
    {"mixed", {1, 2, x = 3}},
    {"invalid", {[0.5] = 1}},
    {"recursive", recursive},
    {"function", print},
    {"nested_function", {f = print}},
  }
  for _, case in ipairs(encodes) do
    report("encode_" .. case[1], json.encode(case[2]))
  end

  local decoded, err = json.decode('{"name":"db1","sizes":[10,20.5,null,40],"up":true,"none":null}')
  report("decode_fields", decoded and
    (decoded.name .. " " .. decoded.sizes[2] .. " " .. tostring(decoded.sizes[3]) .. " " ..
     decoded.sizes[4] .. " " .. tostring(decoded.up) .. " " .. tostring(decoded.none)), err)
  report("roundtrip", json.encode(json.decode('{"b":[1,2,{"c":"d"}],"a":"\\u00e9\\n"}')))
  report("decode_bad", json.decode('{"a":'))
end
