#pragma once

#include <sys/types.h>

// What the benchmark programs need of the machine they run on: where the built
// programs are, enough descriptors for thousands of connections, and a running
// server's memory and threads. Benchmark code only; each call is made from
// main's thread.

// Sets VESK_BIN_DIR, unless it is set already, to the bin/ beside this
// program's folder (build/<preset>/bin for build/<preset>/benchmarks/...), where
// the fixtures find VeskDoorLock and the encoder library.
void FindBinDir();

// Raises the soft limit of open descriptors to the hard limit: the load cases
// hold more connections than the usual soft limit of 1024. Left as it is when
// the limit cannot be read or raised.
void RaiseOpenFileLimit();

// VmRSS (KiB) and thread count of a process, from /proc/<pid>/status; zero
// for what the file does not say (the process has ended).
struct TProcStatus {
  long RssKiB = 0;
  long Threads = 0;
};
TProcStatus ReadProcStatus(pid_t pid);
