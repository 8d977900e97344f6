-- Runs after the others: they must not keep it from running.
local metric = require("metric")

function collect(config)
  metric.add("lua_after", config.n, {})
end
