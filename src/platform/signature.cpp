/*
 * Parses public keys for three algorithms with OpenSSL, checks signatures with them, and converts
 * and hashes bytes. Make maps the key type to an Algorithm, insists on the one scheme
 * DefaultScheme gives for it, and hands the text to LoadKey, which parses it and then checks that
 * the key fits the algorithm. The result is kept in a shared Impl with its DER form. Verify and
 * DER read that Impl without a null check, so they need a key that Make returned.
 */
#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "platform/quote.h"

namespace ostrel::platform {

namespace {

enum class Algorithm { kEd25519, kEcdsaP256, kRsaPss };

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// Takes the oldest entry of the thread's error queue, which names the first failure rather than
// its consequences, and drops the rest so that a later call does not report them. An empty queue
// gives code 0 and the plain text.
std::string OpenSSLReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a key";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

// The BIO reads the text in place without copying it, so pem has to stay alive until parsing ends.
// On a null result the cause is left in the error queue, where LoadKey fetches it through
// OpenSSLReason.
Pkey ReadPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                &BIO_free);
  if (!bio) return nullptr;
  return Pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// The marker may stand anywhere, so text before it is allowed. Another header, such as BEGIN RSA
// PUBLIC KEY, does not count: LoadKey then refuses the text for RSA and tries it as hexadecimal
// for the other types.
bool IsPEM(std::string_view text) {
  return text.find("-----BEGIN PUBLIC KEY-----") != std::string_view::npos;
}

Result<Pkey> LoadKey(Algorithm algorithm, std::string_view keytype, const std::string& text) {
  auto bad = [&](std::string reason) { return Failf("bad {} public key: {}", keytype, reason); };
  Pkey key;
  if (IsPEM(text)) {
    key = ReadPEM(text);
    if (!key) return bad(OpenSSLReason());
  } else if (algorithm == Algorithm::kRsaPss) {
    return bad("want a PEM public key");
  } else {
    auto raw = HexDecode(text);
    if (!raw) return bad(raw.error().message);
    if (algorithm == Algorithm::kEd25519) {
      // 64 digits decode to 32 bytes and pass; 62 digits give 31 and are refused.
      if (raw->size() != 32) return bad("want 32 bytes");
      key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw->data()),
                                            raw->size()));
    } else {
      std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(
          EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      // These parameters point at raw's buffer instead of copying it, so raw must outlive
      // EVP_PKEY_fromdata. The length 0 makes OpenSSL measure the group name itself.
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                           const_cast<char*>("prime256v1"), 0),
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw->data(), raw->size()),
          OSSL_PARAM_construct_end()};
      EVP_PKEY* made = nullptr;
      if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
          EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        key.reset(made);
      }
    }
    // Reached by both hexadecimal forms: a failed OpenSSL call in either branch leaves key empty.
    if (!key) return bad(OpenSSLReason());
  }
  // The key must be of the kind its type claims: a PEM text can hold any.
  switch (algorithm) {
    case Algorithm::kEd25519:
      if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return bad("not an Ed25519 key");
      break;
    case Algorithm::kEcdsaP256: {
      char group[64] = {};
      size_t len = 0;
      // The order matters: the group is read only from an EC key and compared only after the read
      // succeeded. A P-384 key reports secp384r1 and is refused.
      if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_EC ||
          EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                         sizeof(group), &len) != 1 ||
          std::string_view(group) != "prime256v1") {
        return bad("not a P-256 key");
      }
      // A point that is not on the curve would make every check meaningless.
      std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> check(
          EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
      if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        // The message below is fixed, so the queued errors are dropped before a later
        // OpenSSLReason could take them for its own.
        ERR_clear_error();
        return bad("not a point of the curve");
      }
      break;
    }
    case Algorithm::kRsaPss:
      if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_RSA) return bad("not an RSA key");
      if (EVP_PKEY_get_bits(key.get()) < 2048) return bad("fewer than 2048 bits");
      break;
  }
  return key;
}

}  // namespace

// Filled once by Make and const afterwards, so copies of a PublicKey share one OpenSSL key and one
// encoding.
struct PublicKey::Impl {
  Algorithm algorithm;
  Pkey key;
  std::string der;
};

// Both ECDSA names lead to the same scheme. Make calls this after refusing unknown types, so a
// type added there needs its scheme here as well.
std::string PublicKey::DefaultScheme(std::string_view keytype) {
  if (keytype == "ed25519") return "ed25519";
  if (keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") return "ecdsa-sha2-nistp256";
  if (keytype == "rsa") return "rsassa-pss-sha256";
  return "";
}

Result<PublicKey> PublicKey::Make(std::string_view keytype, std::string_view scheme,
                                  const std::map<std::string, std::string>& keyval) {
  Algorithm algorithm;
  if (keytype == "ed25519") {
    algorithm = Algorithm::kEd25519;
  } else if (keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") {
    algorithm = Algorithm::kEcdsaP256;
  } else if (keytype == "rsa") {
    algorithm = Algorithm::kRsaPss;
  } else {
    return Failf("unsupported key type {}", Quote(keytype));
  }
  if (scheme != DefaultScheme(keytype)) {
    return Failf("unsupported scheme {} for key type {}", Quote(scheme), Quote(keytype));
  }
  auto pub = keyval.find("public");
  if (pub == keyval.end()) return Failf("bad {} public key: no \"public\" value", keytype);
  auto key = LoadKey(algorithm, keytype, pub->second);
  if (!key) return std::unexpected(key.error());
  auto impl = std::make_shared<Impl>();
  impl->algorithm = algorithm;
  impl->key = std::move(*key);
  // A null pointer tells i2d_PUBKEY to allocate the buffer, which is ours to release with
  // OPENSSL_free once copied. Encoding the parsed key rather than its text gives an Ed25519 key
  // the same bytes from PEM and from hexadecimal.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(impl->key.get(), &der);
  if (len <= 0) {
    ERR_clear_error();
    return Failf("bad {} public key: cannot be encoded", keytype);
  }
  impl->der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PublicKey out;
  out.impl_ = std::move(impl);
  return out;
}

const std::string& PublicKey::DER() const {
  return impl_->der;
}

// False covers both a signature that does not match and a failure inside OpenSSL; the caller
// cannot tell them apart.
bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Belongs to ctx and is freed with it, so it gets no owner of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 does its own hashing and OpenSSL accepts no digest name for it.
  const char* digest = impl_->algorithm == Algorithm::kEd25519 ? nullptr : "SHA256";
  bool ok = EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, impl_->key.get(),
                                    nullptr) == 1;
  // These settings need the context made by the init call and must precede the check: OpenSSL's
  // default RSA padding is PKCS #1 v1.5, under which a PSS signature fails.
  if (ok && impl_->algorithm == Algorithm::kRsaPss) {
    // The salt length is read from the signature: signers choose between the digest's length
    // and the longest possible.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // The result can be 0 for a mismatch or negative for other errors, so only an exact 1 counts as
  // verified.
  ok = ok &&
       EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                        signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1;
  ERR_clear_error();
  return ok;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a plain char may be negative from 0x80 up and would then index before
  // kDigits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Strict: spaces and a 0x prefix are refused, and empty text gives an empty result. For example
// "7F" becomes 7 * 16 + 15 = 127.
Result<std::string> HexDecode(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length is also what lets the loop read hex[i + 1] without a bounds check.
  if (hex.size() % 2 != 0) return Fail("bad hexadecimal text");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("bad hexadecimal text");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Names match exactly, so "SHA256" is refused. The result is 32, 48 or 64 bytes long, as reported
// through len.
Result<std::string> Digest(std::string_view algorithm, std::string_view data) {
  const char* name = algorithm == "sha256"   ? "SHA256"
                     : algorithm == "sha384" ? "SHA384"
                     : algorithm == "sha512" ? "SHA512"
                                             : nullptr;
  if (name == nullptr) return Failf("unsupported hash algorithm {}", Quote(algorithm));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr),
                                                     &EVP_MD_free);
  if (!md || EVP_Digest(data.data(), data.size(), out, &len, md.get(), nullptr) != 1) {
    ERR_clear_error();
    return Failf("{} digest failed", algorithm);
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace ostrel::platform
