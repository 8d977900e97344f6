/*
 * Exercises key loading, signature checks, digests and hexadecimal conversion against freshly
 * generated OpenSSL keys and published vectors. Generate makes a key pair, one of PublicPEM,
 * RawEd25519 and EcPoint writes its public half in a form that PublicKey::Make accepts, and Sign
 * produces signatures directly through OpenSSL, so Verify is compared with an independent signer.
 * The tables name each row through SCOPED_TRACE, so a failure shows which case broke. RawEd25519,
 * EcPoint and the digest test rely on HexEncode, so a fault there can surface in several tests at
 * once.
 */
#include "platform/signature.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

using KeyVal = std::map<std::string, std::string>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The param is a curve name for EC and a bit count in decimal for RSA, where it must not be null.
// Other types ignore it.
Pkey Generate(const char* type, const char* param = nullptr) {
  if (std::string(type) == "EC") return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param));
  if (std::string(type) == "RSA") {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so the argument must have
    // exactly that type; a plain int would be undefined behaviour.
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{std::stoul(param)}));
  }
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, type));
}

std::string PublicPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  // The pointer leads into memory the BIO owns, so the bytes are copied into the string before the
  // BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, len);
}

// Gives 64 digits for the 32 raw bytes. On input len is the buffer's capacity, on return the
// number of bytes written.
std::string RawEd25519(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t len = sizeof(raw);
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(raw), len));
}

// An uncompressed P-256 point takes 65 bytes: a leading format byte, then x and y of 32 bytes
// each. It therefore fits the buffer and comes out as 130 digits, with y last.
std::string EcPoint(EVP_PKEY* key) {
  unsigned char point[133];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(point), len));
}

// The digest choice mirrors PublicKey::Verify: none for Ed25519, SHA-256 otherwise. Failures use
// EXPECT because ASSERT can only return from a void function.
std::string Sign(EVP_PKEY* key, std::string_view message, bool pss = false) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  const char* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : "SHA256";
  EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), &pctx, md, nullptr, nullptr, key, nullptr), 1);
  // MGF1 is left at its default, the signature's own digest, which gives the SHA-256 that Verify
  // sets explicitly. The salt here is 32 bytes, and Verify finds that length from the signature.
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  // With a null buffer the call only reports the largest possible size. An ECDSA signature in DER
  // varies in length and may be shorter, so the second call updates len and the string is cut to
  // it; leftover zero bytes would otherwise become part of the signature.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, msg, message.size()), 1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg,
                           message.size()),
            1);
  sig.resize(len);
  return sig;
}

// For each kind of key: its own signature verifies, and a changed message, a changed signature,
// another key's signature or a cut signature do not.
TEST(PublicKeyTest, VerifiesOnlyTheKeysOwnSignatureOverTheSameBytes) {
  // The pss flag defaults to false, so only the RSA row has to set it.
  struct Case {
    std::string name;
    std::function<Pkey()> generate;
    std::string keytype;
    std::string scheme;
    std::function<std::string(EVP_PKEY*)> publicText;
    bool pss = false;
  };
  const Case cases[] = {
      {"ed25519 hex", [] { return Generate("ED25519"); }, "ed25519", "ed25519", RawEd25519},
      {"ed25519 PEM", [] { return Generate("ED25519"); }, "ed25519", "ed25519", PublicPEM},
      {"ecdsa PEM", [] { return Generate("EC", "P-256"); }, "ecdsa", "ecdsa-sha2-nistp256",
       PublicPEM},
      {"ecdsa hex point", [] { return Generate("EC", "P-256"); }, "ecdsa", "ecdsa-sha2-nistp256",
       EcPoint},
      {"ecdsa-sha2-nistp256 type", [] { return Generate("EC", "P-256"); }, "ecdsa-sha2-nistp256",
       "ecdsa-sha2-nistp256", PublicPEM},
      {"rsa PSS", [] { return Generate("RSA", "2048"); }, "rsa", "rsassa-pss-sha256", PublicPEM,
       true},
  };
  const std::string message = R"({"_type":"timestamp","version":1})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkey signer = c.generate();
    // Made by the same row, so it differs from signer in the key alone and not in kind or size.
    Pkey other = c.generate();
    ASSERT_TRUE(signer && other);
    auto key = PublicKey::Make(c.keytype, c.scheme, KeyVal{{"public", c.publicText(signer.get())}});
    ASSERT_TRUE(key) << key.error().message;

    const std::string sig = Sign(signer.get(), message, c.pss);
    EXPECT_TRUE(key->Verify(message, sig));

    std::string changedMessage = message;
    // The message ends in "1}", so this index is the version digit and the text becomes version 2
    // with its length unchanged.
    changedMessage[changedMessage.size() - 2] = '2';
    EXPECT_FALSE(key->Verify(changedMessage, sig));
    std::string changedSig = sig;
    // Flips a single bit and keeps the length, so the signature is refused for its content; the
    // shortened and empty ones below cover length.
    changedSig[changedSig.size() / 2] ^= 0x01;
    EXPECT_FALSE(key->Verify(message, changedSig));
    EXPECT_FALSE(key->Verify(message, Sign(other.get(), message, c.pss)));
    EXPECT_FALSE(key->Verify(message, sig.substr(0, sig.size() - 1)));
    EXPECT_FALSE(key->Verify(message, ""));
  }
}

// RFC 8032, section 7.1, test 2: an outside check that the bytes verified are the bytes signed.
TEST(PublicKeyTest, VerifiesThePublishedEd25519Vector) {
  auto key = PublicKey::Make(
      "ed25519", "ed25519",
      KeyVal{{"public", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"}});
  ASSERT_TRUE(key) << key.error().message;
  auto sig = HexDecode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  ASSERT_TRUE(sig);
  // The signed message is the single byte 0x72; the next line changes only that byte.
  EXPECT_TRUE(key->Verify("\x72", *sig));
  EXPECT_FALSE(key->Verify("\x73", *sig));
}

TEST(PublicKeyTest, RefusesKeysItCannotUseAsClaimed) {
  Pkey ed = Generate("ED25519");
  Pkey ec = Generate("EC", "P-256");
  Pkey ec384 = Generate("EC", "P-384");
  Pkey rsa1024 = Generate("RSA", "1024");
  // Starts from a valid point and changes its last digit, which belongs to y. The length and
  // format byte stay right, so only the curve equation can expose it.
  std::string offCurve = EcPoint(ec.get());
  offCurve[offCurve.size() - 1] = offCurve[offCurve.size() - 1] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string keytype, scheme;
    KeyVal keyval;
    std::string want;
  };
  // Make reports the first failure it meets, so each row is acceptable up to the step it targets.
  // Dropping two digits leaves 31 bytes of valid hexadecimal, for instance, while 64 letters g
  // have an even length and fail on the digit itself.
  const Case cases[] = {
      {"unknown type", "dsa", "dsa", {{"public", "00"}}, "unsupported key type \"dsa\""},
      {"scheme of another type",
       "ed25519",
       "ecdsa-sha2-nistp256",
       {{"public", RawEd25519(ed.get())}},
       "unsupported scheme \"ecdsa-sha2-nistp256\" for key type \"ed25519\""},
      {"no public value",
       "ed25519",
       "ed25519",
       {{"private", "00"}},
       "bad ed25519 public key: no \"public\" value"},
      {"short ed25519",
       "ed25519",
       "ed25519",
       {{"public", RawEd25519(ed.get()).substr(2)}},
       "bad ed25519 public key: want 32 bytes"},
      {"not hex",
       "ed25519",
       "ed25519",
       {{"public", std::string(64, 'g')}},
       "bad ed25519 public key: bad hexadecimal text"},
      {"EC key under ed25519",
       "ed25519",
       "ed25519",
       {{"public", PublicPEM(ec.get())}},
       "bad ed25519 public key: not an Ed25519 key"},
      {"P-384 key under ecdsa",
       "ecdsa",
       "ecdsa-sha2-nistp256",
       {{"public", PublicPEM(ec384.get())}},
       "bad ecdsa public key: not a P-256 key"},
      {"point off the curve", "ecdsa", "ecdsa-sha2-nistp256", {{"public", offCurve}}, ""},
      {"short RSA",
       "rsa",
       "rsassa-pss-sha256",
       {{"public", PublicPEM(rsa1024.get())}},
       "bad rsa public key: fewer than 2048 bits"},
      {"RSA in hex",
       "rsa",
       "rsassa-pss-sha256",
       {{"public", "00"}},
       "bad rsa public key: want a PEM public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::Make(c.keytype, c.scheme, c.keyval);
    ASSERT_FALSE(key);
    // The off-curve point may be refused by OpenSSL while the key is built or by the later public
    // check, and the reason differs, so only the prefix is fixed.
    if (c.want.empty()) {
      EXPECT_TRUE(key.error().message.starts_with("bad ecdsa public key: ")) << key.error().message;
    } else {
      EXPECT_EQ(key.error().message, c.want);
    }
  }
}

// Digest returns raw bytes, so they are encoded before being compared with the lower-case
// published text.
TEST(DigestTest, MatchesThePublishedValues) {
  struct Case {
    std::string algorithm, data, want;
  };
  // FIPS 180-2, appendix examples for "abc".
  const Case cases[] = {
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"sha384", "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto got = Digest(c.algorithm, c.data);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(HexEncode(*got), c.want);
  }
  // Refused by name, before OpenSSL is asked for the algorithm.
  auto md5 = Digest("md5", "abc");
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().message, "unsupported hash algorithm \"md5\"");
}

TEST(HexTest, RoundTripsAndRefusesBadText) {
  // The explicit length is needed because the literal starts with a zero byte, at which a plain
  // conversion would stop. The values 0x80 and 0xff check bytes that are negative as a signed
  // char.
  const std::string bytes("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(HexEncode(bytes), "00017f80ff");
  auto back = HexDecode("00017F80ff");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
  // "0" and " 00" have odd lengths; "0g" has only its second digit wrong, which shows that both
  // halves of a pair are checked.
  for (const std::string bad : {"0", "0g", "zz", " 00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(HexDecode(bad));
  }
}

}  // namespace
}  // namespace ostrel::platform
