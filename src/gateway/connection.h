// The gateway's sockets: the listening socket with its accept loop, the bounded set of threads
// that serve connections, and one connection (plain or TLS) with the deadlines and byte budgets
// that keep a slow or hostile client from holding a thread or memory for long.
//
// Everything here waits with poll() on the socket and on the listener's stop descriptor, so a
// stop reaches every connection still reading its request at once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ostrel::gateway {

using Clock = std::chrono::steady_clock;

// A server TLS context from a PEM certificate chain and its key. Errors: "<file>: <OpenSSL's
// reason>".
Result<std::shared_ptr<SSL_CTX>> LoadTLS(const std::string& certFile, const std::string& keyFile);

// How long and how much one connection may take.
struct ConnectionLimits {
  std::chrono::milliseconds readTimeout;     // silence while reading; also the head's deadline
  std::chrono::milliseconds requestTimeout;  // the whole request, from the connection on
  std::chrono::milliseconds writeTimeout;    // silence while writing
  size_t headBytes = 64 << 10;               // request line and headers, raw
  size_t bodyBytes = 0;                      // raw bytes of the body (framing included)
};

// The accepted socket and its client's address, as accept gave them.
struct Accepted {
  int fd = -1;
  sockaddr_storage peer{};
};

// One accepted connection, owned by the thread that serves it. Reads are buffered (the HTTP
// parser reads its lines one byte at a time) and bounded: the head must arrive within
// readTimeout of the connection and within headBytes; after StartBody, the body within
// requestTimeout of the connection and bodyBytes more. Writes are buffered and go out at Flush,
// before any read and at Finish, so a reply leaves in one segment.
class Connection {
 public:
  enum class Failure { kNone, kTimeout, kStopped, kTooLarge, kBroken };

  Connection(const Accepted& accepted, SSL_CTX* tls, int stopFd, const ConnectionLimits& limits);
  ~Connection();  // closes the socket
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, within the head's deadline; true at once for a plain connection. A
  // failure leaves its reason in HandshakeError.
  bool Handshake();
  const std::string& HandshakeError() const { return handshakeError_; }

  // Up to n bytes: > 0, 0 at the client's end of the stream, -1 on a failure (Failure says
  // which: a deadline, the gateway's stop, a budget, or a broken connection).
  ssize_t Read(char* buf, size_t n);
  bool Readable();
  // Buffers the bytes; -1 once the connection has failed to write.
  ssize_t Write(const char* buf, size_t n);
  bool Flush();
  // The head has been read; from now on the body's deadline and budget apply.
  void StartBody();
  // Flushes the reply and ends the connection. With unreadInput (a reply given before the body
  // was read), the sending side is closed first and what the client still sends is read and
  // dropped for a moment, so that closing does not reset the connection before the client has
  // read the reply.
  void Finish(bool unreadInput);

  Failure ReadFailure() const { return readFailure_; }
  // Whether anything was written, sent or still buffered.
  bool WroteAnything() const { return wrote_ || !out_.empty(); }
  int Fd() const { return fd_; }
  // "203.0.113.7:51234" or "[2001:db8::1]:51234" (an IPv4 client of a dual-stack socket is
  // shown in its IPv4 form).
  const std::string& Peer() const { return peer_; }
  const std::string& PeerIP() const { return peerIP_; }
  int PeerPort() const { return peerPort_; }

 private:
  // Waits for the socket to be readable (POLLIN) or writable (POLLOUT) until `until`; false on
  // the deadline or the gateway's stop (readFailure_ then says which when reading).
  bool Wait(short events, Clock::time_point until, bool watchStop, bool reading);
  ssize_t RawRead(char* buf, size_t n);

  const int fd_;
  const int stopFd_;
  SSL* ssl_ = nullptr;
  const ConnectionLimits limits_;
  const Clock::time_point start_;
  Clock::time_point deadline_;
  size_t budgetEnd_;
  size_t consumed_ = 0;
  char in_[16 << 10];
  size_t inPos_ = 0, inLen_ = 0;
  std::string out_;
  bool wrote_ = false;
  bool writeFailed_ = false;
  Failure readFailure_ = Failure::kNone;
  std::string handshakeError_;
  std::string peer_, peerIP_;
  int peerPort_ = 0;
};

// The listening socket and the threads that serve its connections. Each thread accepts a
// connection and serves it itself, then accepts the next: no hand-over between threads, and a
// connection is taken from the kernel's queue only when a thread is free for it. The thread that
// calls Serve is one of them; the others are made when the last free one takes a connection, up
// to the bound, and end after a while without connections.
//
// Concurrency: `mu_` guards the counts, the thread lists and the listening descriptor's closing;
// it is held for bookkeeping only, never while a connection is served or accepted. Stop may come
// from any thread.
class Listener {
 public:
  // Binds every interface at `port`: the IPv6 wildcard accepting IPv4 too, or the IPv4 wildcard
  // on a host without IPv6. Address reuse lets a restart bind while old connections linger in
  // TIME_WAIT, but two listeners never share the port. Errors: "<reason>".
  static Result<std::unique_ptr<Listener>> Open(int64_t port, size_t maxConnections);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  // The descriptor that becomes readable at Stop, for connections to poll beside their socket.
  int StopFd() const { return stopFd_; }

  // Serves connections until Stop (or until accepting fails for good: the error is returned),
  // at most maxConnections at once, each with serve(connection), which owns and closes the
  // descriptor. At the stop, calls stopping() on this thread, then waits until every connection
  // taken has been served and every thread has ended.
  Result<> Serve(const std::function<void(const Accepted&)>& serve,
                 const std::function<void()>& stopping);
  // Stops taking connections (new clients are refused from now on) and signals StopFd. Safe from
  // any thread, any number of times, before, during or after Serve.
  void Stop();

 private:
  Listener(int fd, int stopFd, int port, size_t maxConnections);
  // Accepts and serves until the stop, a lasting failure, or (not for the Serve thread) a while
  // without connections.
  Result<> AcceptAndServe(bool serveThread);
  void Spawn();
  // Joins the threads that have ended; how many.
  size_t JoinEnded();

  int fd_;  // blocking, with a receive time-out so that idle threads wake; closed by Serve
  const int stopFd_;
  const int port_;
  const size_t max_;
  const std::function<void(const Accepted&)>* serve_ = nullptr;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable ended_cv_;  // a thread has ended
  size_t threads_ = 0;                // threads serving or accepting, the Serve thread included
  size_t accepting_ = 0;              // of which waiting in accept
  std::list<std::thread> running_, ended_;
};

}  // namespace ostrel::gateway
