// Example configurations for the roles a host can play on the monitoring platform.
#pragma once

#include <string>
#include <vector>

#include "configurator/configurator.h"

namespace ostrel::configurator {

// The example configuration for a host role: "system", "poller", "central", "remote" or "map",
// compared exactly; any other text (an empty one, or "Central") gives the plain system example.
//
// Every example sends every five minutes or at 1000 events, collects every five minutes with host
// metrics on, and logs at debug level to the agent's log file. The token is used when not empty,
// otherwise the gateway URL. Each tag is "name=value"; the value may itself hold "=" (a=b=c
// gives a = "b=c"), a tag without "=" is ignored, and a later tag replaces an earlier one of the
// same name. The database addresses of the server roles come from the build's deployment
// settings.
Configurator GetTemplate(const std::string& type, const std::string& token,
                         const std::string& gatewayURL, const std::vector<std::string>& tags);

}  // namespace ostrel::configurator
