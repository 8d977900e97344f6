-- Every kind of value and tag a script hands to metric.add.
local metric = require("metric")

function collect(config)
  metric.add("my_metric", 12, {env = "prod"})
  metric.add("lua_ratio", 3.25, {})
  metric.add("lua_small", 0.0000001, {})
  metric.add("lua_negative", -1, {})
  metric.add("lua_flag", true, {})
  metric.add("lua_text", "ready", {})
  metric.add(42, "1.50", {})
  metric.add("lua_param", config.threshold, {kind = type(config.threshold)})
  -- Array part first, then the other keys; numbers as their text, other types empty.
  metric.add("lua_tagged", 1, {"first", "second", hostname = "elsewhere", [2.5] = 7, flag = false})
end
