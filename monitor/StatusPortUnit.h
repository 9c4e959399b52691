#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "access/StatusPortOptionUnit.h"
#include "common/DateTimeUnit.h"
#include "common/StatusUnit.h"

struct MHD_Daemon;
struct MHD_Connection;
class TAccessPolicy;
class TDeskState;
class TStatusMetrics;

// What the status port shows, and where it reads it. Everything given must
// outlive the port.
struct TStatusPortSources {
  const TDeskState* Desk = nullptr;       // not null
  TStatusMetrics* Metrics = nullptr;      // not null
  std::shared_ptr<TAccessPolicy> Access;  // the listeners' (counts, refusal log); may be null
  TDateTime Started = 0;                  // when the program started (ProcessClock())
  bool HasEncoder = true;
  bool StoreUsed = true;
  bool FiasConfigured = false;
  int32_t KeepAliveMinutes = 0;
};

// The status port: HTTP GET (and HEAD) of /metrics (Prometheus text format)
// and /health (JSON, 200 when ok, 503 when degraded); other paths 404, other
// methods 405. It changes nothing and shows no guest data and no secret.
// Served by one internal polling thread of the HTTP library, at most
// kMaxConnections at once; a peer outside StatusPeers is closed at once and
// logged under the access policy's refusal bounds; a request whose headers
// are not whole within kHeaderTime of the connection (or of the previous
// request's end) is cut off, however slowly its bytes drip, and one whose
// headers outgrow kMaxHeaderBytes is answered with an error and closed.
// Answering never takes DoorlockJobLock, the encoder's or the store's lock:
// it reads snapshots behind leaf locks only, so it answers at once while a
// card job runs.
//
// Threads: Start and Stop on one thread.
// mu_ (a leaf lock) guards the open connections' bookkeeping; the HTTP
// library's thread and the cut-off thread take it. Failures: Start returns a
// status; nothing else reports.
class TStatusPort {
 public:
  static constexpr std::chrono::seconds kHeaderTime{30};
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr unsigned kMaxConnections = 32;

  TStatusPort(TStatusPortOption option, TStatusPortSources sources);
  ~TStatusPort();  // Stop()
  TStatusPort(const TStatusPort&) = delete;
  TStatusPort& operator=(const TStatusPort&) = delete;

  // Binds StatusAddress:StatusPort and starts serving; the error names the
  // address and port.
  [[nodiscard]] TStatus Start();
  // Stops serving and closes every connection; waits for the library's thread.
  void Stop();

  // The port actually bound (0 before Start).
  uint16_t Port() const { return port_.load(); }

 private:
  struct TOpenConnection {
    int Fd = -1;
    // When its headers must be whole; max(): a request is being answered.
    std::chrono::steady_clock::time_point Deadline;
  };

  // The library's callbacks, in the .cpp.
  friend struct TStatusPortCallbacks;

  int Respond(MHD_Connection* connection, const std::string& url, const std::string& method);
  std::string MetricsText();
  // Cuts every connection past its deadline until Stop.
  void CutLateConnections();

  const TStatusPortOption option_;
  const TStatusPortSources sources_;
  MHD_Daemon* daemon_ = nullptr;
  // Set once the library's thread runs, which reads it too.
  std::atomic<uint16_t> port_{0};
  std::atomic<uint64_t> refused_{0};

  std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<MHD_Connection*, TOpenConnection> open_;  // Guarded by mu_.
  bool stopping_ = false;                                      // Guarded by mu_.
  std::thread cutter_;
};
