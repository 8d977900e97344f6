-- Queues one metric, then fails inside collect.
local metric = require("metric")

function collect()
  metric.add("lua_before_error", 1, {})
  metric.add("lua_two_arguments", 1)
  metric.add("never_queued", 1, {})
end
