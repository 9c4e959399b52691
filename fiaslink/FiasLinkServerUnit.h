#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/StatusUnit.h"

class TAccessPolicy;
class TBaseDoorlock;
class TDoorlockRecordManager;
class TFiasKeyJobs;
class TFiasLink;
class TFiasLinkConnector;
class TFiasLinkOption;
class TFiasLinkStatus;
class TKeyCoderRouter;
class TKeyCoderStatus;
struct TFiasLinkSetup;
class TLogFile;
class TSysOption;
class TTcpServer;

// The FIAS link of the running interface: in listen mode a listener on the
// link's Port under the program's access policy (the same allowed peers,
// listen address and per-peer cap as the XML listener, counted together), in
// connect mode the dialler to the PMS; the key records run as card jobs on the
// process-wide device, store, log and settings it is given. The status text
// goes to the log and to `display`.
//
// Shut-down, with the XML listener: BeginStop as the interface starts to
// close (no new job starts; a job already at the encoder is answered), then
// Stop once the XML listener has stopped: the link ends with LE within the
// answer bound plus at most 2 s for the PMS's LE, the listener or dialler
// stops, the status says "FIAS 链路：已断开" and the display is let go.
//
// Threads: Start, BeginStop and Stop on the UI thread. `display` is called
// from the link's threads and must only hand the text on (to the UI thread)
// until Stop returns. Everything the link's threads touch is co-owned by them,
// so a thread left behind by Stop never reaches freed memory.
class TFiasLinkServer {
 public:
  // Our version, sent in V# of LD.
  static constexpr std::string_view kVersion = "1.0.0.0";
  // How long the link waits, after the answer bound and the PMS's LE, for its
  // connections' threads to end.
  static constexpr std::chrono::milliseconds kStopSlack{500};

  TFiasLinkServer(std::shared_ptr<const TFiasLinkOption> option,
                  std::shared_ptr<TAccessPolicy> access, TBaseDoorlock* device,
                  TDoorlockRecordManager* store, const TLogFile* log, const TSysOption* settings,
                  std::function<void(std::string_view text)> display);
  ~TFiasLinkServer();  // Stop, unless stopped
  TFiasLinkServer(const TFiasLinkServer&) = delete;
  TFiasLinkServer& operator=(const TFiasLinkServer&) = delete;

  // Status "FIAS 链路：等待连接"; listen mode binds the port (a failure is
  // returned, logged as "FIAS 链路监听服务器启动失败:" and the error, and the
  // status says "FIAS 链路：已断开"), connect mode starts dialling.
  [[nodiscard]] TStatus Start();

  // No job of the link starts from now on; one already started is answered
  // until `answerBound` from now.
  void BeginStop(std::chrono::milliseconds answerBound = std::chrono::milliseconds(5000));
  // BeginStop (when not begun) and waits as described above. Returns how many
  // of the link's threads were still running when it gave up (0: all ended).
  int Stop();

  // With KeyCoders.csv, the coders' states (filled from Start on); null otherwise.
  std::shared_ptr<TKeyCoderStatus> KeyCoderStates() const { return coderStatus_; }

  // The port actually bound in listen mode (0 otherwise).
  uint16_t Port() const;

 private:
  std::shared_ptr<TKeyCoderRouter> MakeRouter(const TFiasLinkSetup& link) const;

  const std::shared_ptr<const TFiasLinkOption> option_;
  const std::shared_ptr<TAccessPolicy> access_;
  const TLogFile* const log_;
  std::shared_ptr<TFiasLinkStatus> status_;
  std::shared_ptr<TFiasKeyJobs> jobs_;
  std::shared_ptr<TFiasLink> link_;
  // With KeyCoders.csv: the coders' states, and the router the link serves key records on.
  std::shared_ptr<TKeyCoderStatus> coderStatus_;
  std::shared_ptr<TKeyCoderRouter> router_;
  std::unique_ptr<TTcpServer> listener_;
  std::unique_ptr<TFiasLinkConnector> connector_;
  bool stopBegun_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point answerDeadline_{};
};
