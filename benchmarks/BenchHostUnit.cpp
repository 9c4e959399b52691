/*
 * Asks Linux, through /proc, the environment and the resource limits, for what the benchmarks
 * need, and leaves a setting alone where it already suffices.
 */
#include "benchmarks/BenchHostUnit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

void FindBinDir() {
  if (std::getenv("VESK_BIN_DIR") != nullptr) return;
  // The link names the running binary whatever the current directory: build/x/benchmarks/prog
  // gives build/x/bin.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  setenv("VESK_BIN_DIR", (self.parent_path().parent_path() / "bin").c_str(), 1);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TProcStatus ReadProcStatus(pid_t pid) {
  TProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // atol skips the blanks after the label and stops at the unit: "VmRSS:  2048 kB" gives 2048.
    if (line.rfind("VmRSS:", 0) == 0) s.RssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.Threads = std::atol(line.c_str() + 8);
  }
  return s;
}
