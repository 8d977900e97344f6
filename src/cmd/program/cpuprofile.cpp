/*
 * Takes a CPU profile through a profiler library loaded at run time, and turns code addresses into
 * function names. A profile goes through a temporary file: the library writes it while the calling
 * thread waits, then it is read back and removed. Name lookup reads the symbol table of the
 * running executable afresh for each query and falls back to the dynamic linker for addresses it
 * can't place there. The two halves share no state; a process-wide mutex guards profiling alone.
 */
#include "cmd/program/cpuprofile.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"

namespace ostrel::cmd::program {
namespace {

// The three calls of gperftools' profiler.h, looked up in the library at run time.
struct Profiler {
  int (*start)(const char* file) = nullptr;
  void (*stop)() = nullptr;
};

const Profiler* LoadProfiler() {
  // Initialized once, even under concurrent first calls. A failed load is remembered too, so a
  // library installed later is found only after a restart. The handle is never closed, which keeps
  // the function pointers valid.
  static const Profiler* profiler = []() -> const Profiler* {
    void* library = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static Profiler p;
    p.start = reinterpret_cast<int (*)(const char*)>(dlsym(library, "ProfilerStart"));
    p.stop = reinterpret_cast<void (*)()>(dlsym(library, "ProfilerStop"));
    return p.start && p.stop ? &p : nullptr;
  }();
  return profiler;
}

std::mutex profileMu;  // one profile at a time: the profiler is process-wide

std::string Demangled(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that are not mangled C++, such as main, fail to demangle and are returned unchanged.
  if (status != 0 || demangled == nullptr) return name;
  std::string out(demangled);
  std::free(demangled);
  return out;
}

// The function symbols of the executable's own symbol table (not only the exported ones, which
// a program has few of), placed where the program is loaded.
class ExecutableSymbols {
 public:
  // On failure the table stays empty, so Find names nothing and callers use their fallback.
  ExecutableSymbols() {
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      close(fd);
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    // Read copies the names into strings, so the mapping can go right after it.
    Read(static_cast<const char*>(map), size);
    munmap(map, size);
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          // The first object is the program itself.
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          // A nonzero return ends the iteration after this first object.
          return 1;
        },
        &bias_);
    // Find's binary search depends on this order.
    std::sort(symbols_.begin(), symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  // The function that holds the address, or empty.
  std::string Find(uintptr_t address) const {
    if (address < bias_) return {};
    const uintptr_t offset = address - bias_;
    // Finds the first symbol starting past the offset, then steps back one. With functions at
    // 0x1000 (size 0x20) and 0x1040, offset 0x1010 gives the first, while 0x1030 falls in the gap
    // and gives nothing.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                               [](uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it == symbols_.begin()) return {};
    --it;
    // A symbol of size 0 still matches its own start address.
    if (offset >= it->start + std::max<uint64_t>(it->size, 1)) return {};
    return Demangled(it->name.c_str());
  }

 private:
  struct Symbol {
    uint64_t start;
    uint64_t size;
    std::string name;
  };

  void Read(const char* data, size_t size) {
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data);
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shoff == 0 ||
        header->e_shoff + uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > size) {
      return;
    }
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data + header->e_shoff);
    for (size_t i = 0; i < header->e_shnum; ++i) {
      const Elf64_Shdr& table = sections[i];
      // For a symbol table, sh_link is the section index of the string table holding its names.
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > size || strings.sh_offset + strings.sh_size > size) {
        continue;
      }
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(data + table.sh_offset);
      const size_t count = table.sh_size / sizeof(Elf64_Sym);
      for (size_t j = 0; j < count; ++j) {
        const Elf64_Sym& s = symbols[j];
        // A zero value marks functions that are only imported, with no code here.
        if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_value == 0 ||
            s.st_name >= strings.sh_size) {
          continue;
        }
        const char* name = data + strings.sh_offset + s.st_name;
        symbols_.push_back(Symbol{s.st_value, s.st_size,
                                  std::string(name, strnlen(name, strings.sh_size - s.st_name))});
      }
    }
  }

  std::vector<Symbol> symbols_;
  uintptr_t bias_ = 0;
};

}  // namespace

Result<std::string> TakeCPUProfile(std::chrono::seconds period, const std::stop_token& stop) {
  const Profiler* profiler = LoadProfiler();
  if (profiler == nullptr) {
    return Fail(
        "CPU profiles need gperftools' profiler library (libprofiler.so.0, Debian package "
        "libgoogle-perftools4), which is not installed");
  }
  // A second caller is refused at once instead of waiting out the first one's period. The lock is
  // held until the profile has been read.
  std::unique_lock busy(profileMu, std::try_to_lock);
  if (!busy.owns_lock()) return Fail("a CPU profile is already being taken");

  char path[] = "/tmp/ostrel-agent-cpu-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return SysFail("create", path, errno);
  // Only the name is needed from here on: the profiler opens the file itself.
  close(fd);
  if (profiler->start(path) == 0) {
    unlink(path);
    return Fail("the CPU profiler did not start");
  }
  {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // Nothing notifies and the predicate is constantly false, so only the period or a stop request
    // ends the wait. A stopped profile is still returned, just shorter.
    wake.wait_for(lock, stop, period, [] { return false; });
  }
  // Must come before the read: stopping writes out the samples still buffered.
  profiler->stop();
  auto profile = platform::ReadWholeFile(path, size_t{256} << 20);
  unlink(path);
  return profile;
}

std::string LookupSymbols(const std::string& query) {
  const ExecutableSymbols executable;
  std::string out;
  size_t start = 0;
  // With <=, a trailing "+" yields one last empty word, which is skipped below.
  while (start <= query.size()) {
    size_t end = query.find('+', start);
    if (end == std::string::npos) end = query.size();
    std::string_view word(query.data() + start, end - start);
    start = end + 1;
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
      word.remove_suffix(1);
    }
    // from_chars accepts no 0x prefix in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    uintptr_t address = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), address, 16);
    // The whole word must be hexadecimal and fit the address type; "12zz" is skipped and the rest
    // of the query still answered.
    if (word.empty() || ec != std::errc() || p != word.data() + word.size()) continue;
    std::string name = executable.Find(address);
    if (name.empty()) {
      Dl_info info{};
      if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
        name = Demangled(info.dli_sname);
      }
    }
    if (!name.empty()) out += fmt::format("{:#x} {}\n", address, name);
  }
  return out;
}

}  // namespace ostrel::cmd::program
