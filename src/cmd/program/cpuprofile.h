// What the profiling listener needs beyond the process's own files: processor profiles taken
// with gperftools' CPU profiler, and the names of code addresses for the tools that read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "platform/error.h"

namespace ostrel::cmd::program {

// Samples the process's threads for `period` (or until `stop`) with gperftools' profiler and
// returns the profile in the profiler's own format, which google-pprof reads together with the
// executable. The profiler library is loaded at the first call: an agent that is never profiled
// never maps it. Errors: the library is missing, another profile is being taken, the profiler
// would not start.
Result<std::string> TakeCPUProfile(std::chrono::seconds period, const std::stop_token& stop);

// "0x<hex> <name>\n" for each "+"-separated hexadecimal address of `query` that names code of
// the process (the executable's own symbol table, then the shared libraries' exported symbols);
// addresses that name nothing are left out. Names are demangled.
std::string LookupSymbols(const std::string& query);

}  // namespace ostrel::cmd::program
