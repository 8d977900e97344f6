-- Never returns, and swallows every error it can.
local metric = require("metric")

function collect()
  metric.add("lua_before_loop", 1, {})
  while true do
    pcall(function() while true do end end)
  end
end
