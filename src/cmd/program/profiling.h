// The profiling listener: a small HTTP server on the loopback host that shows what the running
// agent is made of right now, for an operator chasing a leak or a stuck thread.
//
//   /debug/pprof/               index of the pages below
//   /debug/pprof/block          a short text: blocking is not recorded by this runtime
//   /debug/pprof/cmdline        the command line, arguments separated by NUL bytes
//   /debug/pprof/heap           the allocator's figures (mallinfo2), one "name value" per line
//   /debug/pprof/profile        a CPU profile over ?seconds=N (default 30) in gperftools' format,
//                               read with: google-pprof --text <agent executable> <file>
//   /debug/pprof/symbol         pprof's symbol protocol: the names of code addresses
//   /debug/pprof/threadcreate   the count of threads, then each thread now running
//   /debug/pprof/threads        one line per thread: id, name and scheduler state, tab-separated
#pragma once

#include <stop_token>
#include <string>

namespace ostrel::cmd::program {

// The path prefix of every page.
inline constexpr const char* kProfilingPrefix = "/debug/pprof";

// Serves the pages on host:port until stop is requested, then releases the port and returns
// true. Returns false at once, without a word, when port is not a port number or cannot be
// listened on: profiling is an aid, never a reason to disturb the agent.
bool ServeProfiling(const std::string& host, const std::string& port, const std::stop_token& stop);

}  // namespace ostrel::cmd::program
