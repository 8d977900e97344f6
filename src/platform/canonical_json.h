// Canonical JSON (the OLPC dialect): the one byte form of a JSON value that signatures of update
// metadata are made over, so that a signer and a verifier that parse and re-serialise the same
// document agree on every byte. Object members are sorted by the bytes of their names, nothing
// between tokens, strings written as they are with only '"' and '\' escaped, integers in
// decimal, and no floating-point numbers at all.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace simdjson::dom {
class element;
}

namespace ostrel::platform {

// The canonical form of the JSON text. Errors: the parser's own for text that is not JSON,
// "canonical JSON: floating-point number" for any number that is not an integer (1.0, 1e3: a number
// written with a fraction or an exponent), "canonical JSON: duplicate member \"<name>\"" for an
// object that names a member twice (two readers could each take a different one, so such a document
// has no single meaning to sign).
Result<std::string> CanonicalJSON(std::string_view json);

// The same for a value of a parsed document, appended to `out`.
Result<> AppendCanonicalJSON(const simdjson::dom::element& value, std::string& out);

}  // namespace ostrel::platform
