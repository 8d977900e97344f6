// Decoding the merged settings tree into the record tree. Decoding is lenient, because
// configurations are written by hand: a number given for a text becomes its decimal text, a
// boolean the text 1 or 0; a text given for a number or a boolean is parsed; a single text given
// for a list is split at commas. Keys match fields in any case; unknown keys are ignored.
#pragma once

#include "configurator/configurator.h"
#include "platform/error.h"
#include "utils/value.h"

namespace ostrel::configurator {

Result<Configurator> Decode(const utils::Value& tree);

// Decodes a mapping with the keys of the `output` block (used for the deprecated `kelvo` block).
Result<OutputConfig> DecodeOutput(const utils::Value& tree);

}  // namespace ostrel::configurator
