-- Allocates without bound.
local metric = require("metric")

function collect()
  metric.add("lua_before_hog", 1, {})
  local hoard = {}
  local i = 0
  while true do
    i = i + 1
    hoard[i] = string.rep("x", 4096) .. i
  end
end
