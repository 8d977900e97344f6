// Writing a configuration record tree as YAML text, for the example files of the `config`
// command and anywhere a configuration must be shown to a person.
//
// The layout is block style with two spaces of indentation; list items are introduced by "- "
// two spaces deeper than their key. Fields come in the order of the record tree, map entries in
// byte order of their keys. Empty fields (empty text, zero, false, empty list or map, or a
// record whose fields are all empty) are left out, except the blocks `output`, `collect` and
// `logger` and the keys `output.send_interval`, `output.send_max_events`, `collect.system` and
// `logger.level`, which are always written so that an example shows where they go.
//
// Texts are written plain when a YAML reader would read them back as the same text, and
// double-quoted with escapes otherwise ("", "true", "123", "a: b", " x", "line\nbreak", ...).
#pragma once

#include <string>

#include "configurator/configurator.h"
#include "platform/error.h"
#include "utils/value.h"

namespace ostrel::configurator {

// The YAML document for the record tree, ending with a line break. Fails only when a text is
// not valid UTF-8, which YAML cannot carry as a string.
Result<std::string> EncodeYAML(const Configurator& config);

// The YAML form of one text as it would appear after "key: " (plain or double-quoted).
Result<std::string> YAMLScalar(const std::string& text);

}  // namespace ostrel::configurator
