/*
 * Wraps an httplib server so that a test can talk to it over a real socket, and makes the key and
 * certificate an HTTPS one needs. Start stores the port before the serving thread exists, and host
 * and URL build their text from it, so they are meaningful after Start. Stop and the destructor
 * share one path that ends in a join.
 */
#include "support/loopback_server.h"

#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace ostrel::testing {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server)
    : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {}

LoopbackServer::~LoopbackServer() {
  Stop();
}

void LoopbackServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::Stop() {
  // False before Start and after an earlier join, which makes repeated calls harmless.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::host() const {
  return fmt::format("127.0.0.1:{}", port_);
}

std::string LoopbackServer::URL(std::string_view path, std::string_view scheme) const {
  return fmt::format("{}://{}{}", scheme, host(), path);
}

SelfSigned::SelfSigned() {
  key = EVP_EC_gen("P-256");
  cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Backdated by a minute, so a clock slightly behind still finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  // X509_add_ext stored a copy, so this one is still ours.
  X509_EXTENSION_free(san);
  if (key == nullptr || X509_sign(cert, key, EVP_sha256()) == 0) {
    // A constructor that throws gets no destructor call, so both are freed here.
    X509_free(cert);
    EVP_PKEY_free(key);
    throw std::runtime_error("cannot make a test certificate");
  }
}

SelfSigned::~SelfSigned() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace ostrel::testing
