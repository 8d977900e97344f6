-- One line at each level of the log module; the text is never a format.
local log = require("log")

function collect()
  log.info("info from %s %d")
  log.crit(12.5)
  log.warn("warned")
  log.debug({})
end
