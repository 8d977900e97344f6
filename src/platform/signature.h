// Public keys, signature checks and digests of signed update metadata, through OpenSSL.
//
// Key types and schemes, with the forms of "public" each accepts:
//   ed25519 / ed25519                           64 hexadecimal digits, or a PEM public key
//   ecdsa (also ecdsa-sha2-nistp256) /
//       ecdsa-sha2-nistp256                     PEM, or the hexadecimal SEC1 point, on P-256;
//                                               signatures are DER over SHA-256
//   rsa / rsassa-pss-sha256                     PEM, at least 2048 bits; PSS with MGF1-SHA-256
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ostrel::platform {

class PublicKey {
 public:
  // Error: "unsupported key type \"<keytype>\"", "unsupported scheme \"<scheme>\" for key type
  // \"<keytype>\"", or "bad <keytype> public key: <reason>".
  static Result<PublicKey> Make(std::string_view keytype, std::string_view scheme,
                                const std::map<std::string, std::string>& keyval);
  // The scheme a key type is used with when only the type is known.
  static std::string DefaultScheme(std::string_view keytype);

  // Whether `signature` (raw bytes) is this key's over `message`.
  bool Verify(std::string_view message, std::string_view signature) const;

  // The key's DER SubjectPublicKeyInfo: one text for one key, whichever form, case, key type
  // alias or extra values it was written with. Counting keys by it keeps one private key from
  // passing for several.
  const std::string& DER() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Lower-case hexadecimal of the bytes, and back (either case); nullopt-like error on an odd
// length or a non-hex digit: "bad hexadecimal text".
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// The digest of `data` with "sha256", "sha384" or "sha512", as raw bytes. Error: "unsupported
// hash algorithm \"<name>\"".
Result<std::string> Digest(std::string_view algorithm, std::string_view data);

}  // namespace ostrel::platform
