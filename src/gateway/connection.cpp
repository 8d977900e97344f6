#include "gateway/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/heap.h"

namespace ostrel::gateway {

namespace {

// Connections waiting in the kernel to be accepted while every thread is busy; the kernel caps
// it at net.core.somaxconn.
constexpr int kBacklog = 512;
// A thread with nothing to serve for this long ends; the next connection makes a new one.
constexpr auto kIdleThread = std::chrono::seconds(10);
// How long the client's remaining bytes are read and dropped after an early reply: until it
// closes, falls silent for kLingerSilence, or kLinger has passed.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kLingerSilence = std::chrono::milliseconds(500);
// A pause before accepting again when the process or the system is out of descriptors or
// memory, so that the loop does not spin while nothing can be accepted.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// OpenSSL's reason for the oldest error of this thread's queue, which is then emptied.
std::string OpenSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:x}", code);
}

int Milliseconds(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The peer's address as "ip:port", IPv4-mapped addresses in their IPv4 form.
void PeerOf(const sockaddr_storage& addr, std::string& ip, int& port, std::string& both) {
  both = "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    port = ntohs(a6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof(text));
      ip = text;
      both = fmt::format("{}:{}", ip, port);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof(text));
      ip = text;
      both = fmt::format("[{}]:{}", ip, port);
    }
  } else if (addr.ss_family == AF_INET) {
    auto* a4 = reinterpret_cast<const sockaddr_in*>(&addr);
    port = ntohs(a4->sin_port);
    inet_ntop(AF_INET, &a4->sin_addr, text, sizeof(text));
    ip = text;
    both = fmt::format("{}:{}", ip, port);
  }
}

// A client that goes away while its reply is written must not end the agent: TLS writes go
// through write(2), which raises SIGPIPE on a closed connection. Blocked on the threads that
// serve, the signal stays pending there and the write fails with EPIPE instead. The mask it
// replaced, for the thread that goes back to other work.
sigset_t BlockSIGPIPE() {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  return old;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> LoadTLS(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return Failf("TLS: {}", OpenSSLReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Renegotiation asked by a client costs the server a handshake each time; nothing needs it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No server-side session cache: it would grow with the number of clients. Resumption still
  // works through tickets, which the clients keep.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return Failf("{}: {}", certFile, OpenSSLReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Failf("{}: {}", keyFile, OpenSSLReason());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Failf("{}: {}", keyFile, OpenSSLReason());
  }
  return ctx;
}

// ---- Connection ----

Connection::Connection(const Accepted& accepted, SSL_CTX* tls, int stopFd,
                       const ConnectionLimits& limits)
    : fd_(accepted.fd),
      stopFd_(stopFd),
      limits_(limits),
      start_(Clock::now()),
      deadline_(start_ + limits.readTimeout),
      budgetEnd_(limits.headBytes) {
  // The reply goes out in one write, so Nagle's algorithm never holds any of it back.
  PeerOf(accepted.peer, peerIP_, peerPort_, peer_);
  if (tls != nullptr) {
    ssl_ = SSL_new(tls);
    // A TLS port never serves plain HTTP, not even when OpenSSL is out of memory.
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      handshakeError_ = fmt::format("TLS: {}", OpenSSLReason());
    }
  }
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  close(fd_);
}

bool Connection::Wait(short events, Clock::time_point until, bool watchStop, bool reading) {
  while (true) {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    const int n = poll(fds, watchStop ? 2 : 1, Milliseconds(until));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (reading) readFailure_ = Failure::kBroken;
      return false;
    }
    if (watchStop && (fds[1].revents & POLLIN)) {
      if (reading) readFailure_ = Failure::kStopped;
      return false;
    }
    if (n > 0) return true;
    if (Clock::now() >= until) {
      if (reading) readFailure_ = Failure::kTimeout;
      return false;
    }
  }
}

bool Connection::Handshake() {
  if (!handshakeError_.empty()) return false;
  if (ssl_ == nullptr) return true;
  while (true) {
    ERR_clear_error();
    const int r = SSL_accept(ssl_);
    if (r == 1) return true;
    const int err = SSL_get_error(ssl_, r);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      handshakeError_ = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                            ? std::string("connection closed by the client")
                            : OpenSSLReason();
      return false;
    }
    if (!Wait(events, std::min(deadline_, Clock::now() + limits_.readTimeout), true, true)) {
      handshakeError_ = readFailure_ == Failure::kStopped ? "the gateway is stopping" : "timed out";
      return false;
    }
  }
}

void Connection::StartBody() {
  deadline_ = start_ + limits_.requestTimeout;
  budgetEnd_ = consumed_ + limits_.bodyBytes;
}

ssize_t Connection::RawRead(char* buf, size_t n) {
  while (true) {
    if (readFailure_ != Failure::kNone) return -1;
    ssize_t got;
    short events = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        // A client that closes without close_notify has ended its stream all the same.
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
        ERR_clear_error();
        readFailure_ = Failure::kBroken;
        return -1;
      }
      got = -1;
    } else {
      got = recv(fd_, buf, n, 0);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        readFailure_ = Failure::kBroken;
        return -1;
      }
    }
    if (!Wait(events, std::min(deadline_, Clock::now() + limits_.readTimeout), true, true)) {
      return -1;
    }
  }
}

ssize_t Connection::Read(char* buf, size_t n) {
  if (inPos_ < inLen_) {
    const size_t take = std::min(n, inLen_ - inPos_);
    std::memcpy(buf, in_ + inPos_, take);
    inPos_ += take;
    return static_cast<ssize_t>(take);
  }
  if (n == 0) return 0;
  if (!Flush()) {
    readFailure_ = Failure::kBroken;
    return -1;
  }
  // Deadlines are checked here too, not only while waiting: a client that keeps the socket
  // readable with a byte at a time never lets a wait time out.
  if (readFailure_ == Failure::kNone && Clock::now() >= deadline_) {
    readFailure_ = Failure::kTimeout;
  }
  if (readFailure_ != Failure::kNone) return -1;
  if (consumed_ >= budgetEnd_) {
    readFailure_ = Failure::kTooLarge;
    return -1;
  }
  const size_t want = std::min(sizeof(in_), budgetEnd_ - consumed_);
  const ssize_t got = RawRead(in_, want);
  if (got <= 0) return got;
  consumed_ += static_cast<size_t>(got);
  inLen_ = static_cast<size_t>(got);
  inPos_ = std::min(n, inLen_);
  std::memcpy(buf, in_, inPos_);
  return static_cast<ssize_t>(inPos_);
}

bool Connection::Readable() {
  if (inPos_ < inLen_) return true;
  pollfd fd = {fd_, POLLIN, 0};
  return poll(&fd, 1, 0) > 0;
}

ssize_t Connection::Write(const char* buf, size_t n) {
  if (writeFailed_) return -1;
  out_.append(buf, n);
  return static_cast<ssize_t>(n);
}

bool Connection::Flush() {
  size_t done = 0;
  while (done < out_.size() && !writeFailed_) {
    const size_t left = out_.size() - done;
    short events = POLLOUT;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int r =
          SSL_write(ssl_, out_.data() + done, static_cast<int>(std::min<size_t>(left, 1 << 30)));
      if (r > 0) {
        done += static_cast<size_t>(r);
        wrote_ = true;
        continue;
      }
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        writeFailed_ = true;
        break;
      }
    } else {
      const ssize_t r = send(fd_, out_.data() + done, left, MSG_NOSIGNAL);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        wrote_ = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        writeFailed_ = true;
        break;
      }
    }
    // A reply goes out even while the gateway stops; only a client that does not take it is
    // given up.
    if (!Wait(events, Clock::now() + limits_.writeTimeout, false, false)) writeFailed_ = true;
  }
  out_.clear();
  return !writeFailed_;
}

void Connection::Finish(bool unreadInput) {
  Flush();
  if (ssl_ != nullptr && !writeFailed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // close_notify, best effort: the socket is non-blocking
  }
  // A client that never sent a byte has nothing in flight.
  if (!unreadInput || consumed_ == 0) return;
  // The client may still be sending the body nobody reads: closing now would answer its bytes
  // with a reset, which can destroy the reply before the client reads it. Say we are done
  // writing, then drop what comes until it closes too, briefly.
  shutdown(fd_, SHUT_WR);
  const Clock::time_point until = Clock::now() + kLinger;
  char scratch[16 << 10];
  while (true) {
    const ssize_t r = recv(fd_, scratch, sizeof(scratch), 0);
    if (r == 0) return;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (!Wait(POLLIN, std::min(until, Clock::now() + kLingerSilence), true, false)) return;
    }
  }
}

// ---- Listener ----

Result<std::unique_ptr<Listener>> Listener::Open(int64_t port, size_t maxConnections) {
  if (port <= 0 || port > 65535) return Failf("{} is not a port number", port);
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoText(errno));
  int yes = 1, no = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // accept() gives up after this long, so that a thread without connections can end.
  timeval idle{.tv_sec = kIdleThread.count(), .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  int bound;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  if (bound != 0 || listen(fd, kBacklog) != 0) {
    const int err = errno;
    close(fd);
    return Fail(ErrnoText(err));
  }
  const int stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    const int err = errno;
    close(fd);
    return Fail(ErrnoText(err));
  }
  return std::unique_ptr<Listener>(
      new Listener(fd, stopFd, static_cast<int>(port), std::max<size_t>(1, maxConnections)));
}

Listener::Listener(int fd, int stopFd, int port, size_t maxConnections)
    : fd_(fd), stopFd_(stopFd), port_(port), max_(maxConnections) {}

Listener::~Listener() {
  Stop();
  // Serve joins its threads before it returns; a listener that never served has none.
  if (fd_ >= 0) close(fd_);
  close(stopFd_);
}

void Listener::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The socket stops listening, so new clients are refused at once, and every accept waiting
    // on it returns. Under the lock: Serve closes the descriptor under it too.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  const uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof(one));
}

size_t Listener::JoinEnded() {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
  return ended.size();
}

// Called with threads_ already counted for the new thread.
void Listener::Spawn() {
  std::list<std::thread>::iterator self;
  {
    std::lock_guard lock(mu_);
    running_.emplace_back();
    self = std::prev(running_.end());
  }
  auto body = [this, self] {
    BlockSIGPIPE();
    pthread_setname_np(pthread_self(), "gateway-conn");
    (void)AcceptAndServe(false);
    std::lock_guard lock(mu_);
    --threads_;
    ended_.splice(ended_.end(), running_, self);
    ended_cv_.notify_all();
  };
  std::lock_guard lock(mu_);
  try {
    *self = std::thread(body);
  } catch (const std::system_error&) {
    // No thread to be had (a process or system limit): the threads there are go on serving.
    running_.erase(self);
    --threads_;
  }
}

Result<> Listener::AcceptAndServe(bool serveThread) {
  while (true) {
    // Threads that ended for want of connections are joined by the next one that wakes (the
    // Serve thread does at least every kIdleThread). A burst is over: what its threads and their
    // bodies held goes back to the system.
    if (JoinEnded() > 0) platform::ReleaseFreeMemory();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
      ++accepting_;
    }
    Accepted conn;
    socklen_t len = sizeof(conn.peer);
    conn.fd =
        accept4(fd_, reinterpret_cast<sockaddr*>(&conn.peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int err = errno;
    bool spawn = false;
    {
      std::lock_guard lock(mu_);
      --accepting_;
      // The last free thread took a connection: one more waits for the next, within the bound.
      // (A connection taken just as the gateway stops is still served: it is told so.)
      if (conn.fd >= 0 && !stopping_ && accepting_ == 0 && threads_ < max_) {
        ++threads_;
        spawn = true;
      }
    }
    if (conn.fd < 0) {
      if (stopping_) return {};
      // A while without connections (the receive time-out): the Serve thread stays, the others
      // end. A connection that went away before it was taken, or a signal: the next one.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (serveThread) continue;
        return {};
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory: wait a little (or for the stop) and try again.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        pollfd stop = {stopFd_, POLLIN, 0};
        poll(&stop, 1, static_cast<int>(kAcceptBackoff.count()));
        continue;
      }
      return Fail(ErrnoText(err));
    }
    if (spawn) Spawn();
    (*serve_)(conn);
  }
}

Result<> Listener::Serve(const std::function<void(const Accepted&)>& serve,
                         const std::function<void()>& stopping) {
  serve_ = &serve;
  const sigset_t mask = BlockSIGPIPE();
  {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  Result<> result = AcceptAndServe(true);
  bool stopped;
  {
    std::lock_guard lock(mu_);
    --threads_;
    stopped = stopping_;
    // A lasting failure ends the other threads' accepting too, not the connections they serve.
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  }
  if (stopped && stopping) stopping();
  {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] { return threads_ == 0; });
  }
  JoinEnded();
  {
    std::lock_guard lock(mu_);
    close(fd_);
    fd_ = -1;
  }
  serve_ = nullptr;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  return result;
}

}  // namespace ostrel::gateway
