// Validation of a loaded configuration: the first problem found is returned as one message for
// the operator. Two checks also change the configuration: an empty process-cache lifetime gets
// its default, and a token given together with a gateway URL is dropped (with a notice).
#pragma once

#include <cstdio>

#include "configurator/configurator.h"
#include "platform/error.h"
#include "utils/value.h"

namespace ostrel::configurator {

// Runs ValidateOutput, ValidateCollect, ValidateTracer (when tracing is on) and ValidateGateway
// in this order and stops at the first error. Notices go to `out`.
Result<> Validate(Configurator& config, std::FILE* out = stdout);

Result<> ValidateOutput(Configurator& config, std::FILE* out = stdout);
Result<> ValidateCollect(Configurator& config);
Result<> ValidateTracer(const TracerConfig& tracer);
Result<> ValidateGateway(const Configurator& config);

// One `collect.logs` entry.
Result<> ValidateLogs(const utils::Map& entry);

}  // namespace ostrel::configurator
