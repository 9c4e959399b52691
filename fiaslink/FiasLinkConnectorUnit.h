#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/StatusUnit.h"
#include "fiaslink/FiasLinkUnit.h"
#include "fiaslink/FiasStreamUnit.h"

// Connect mode of the FIAS link: a thread that dials the PMS, serves the
// connection on the link until it ends, and dials again kReconnectDelay after
// every loss (and after every attempt that failed), until Stop. A failed
// attempt is logged when its reason differs from the one before, so a PMS
// that stays away for a day adds one line, not one every 5 s; the connection
// that finally stands says how many attempts failed before it.
//
// Threads: Start and Stop from one thread (the UI thread). The dialling
// thread co-owns what it touches (the link and its own state), so one left
// running after Stop gave up waiting never touches freed memory.
class TFiasLinkConnector {
 public:
  static constexpr std::chrono::seconds kReconnectDelay{5};

  // Makes one connection to the PMS into *stream, giving up as soon as `stop`
  // is set; the failure (its message says why, for the log) when there is none.
  using TDial = std::function<TStatus(const std::atomic<bool>& stop,
                                      std::unique_ptr<TFiasStream>* stream)>;

  // `peer` names the PMS in the log ("192.168.10.5:5010").
  TFiasLinkConnector(std::shared_ptr<TFiasLink> link, TDial dial, std::string peer,
                     std::chrono::milliseconds reconnectDelay = kReconnectDelay);
  ~TFiasLinkConnector();  // Stop without waiting beyond the link's own bound
  TFiasLinkConnector(const TFiasLinkConnector&) = delete;
  TFiasLinkConnector& operator=(const TFiasLinkConnector&) = delete;

  // Starts dialling. Throws std::system_error when no thread can be started.
  void Start();
  // Ends the dialling and the wait between attempts (a connection being
  // served ends by the link's own BeginStop) and waits for the thread until
  // `deadline` on the link's clock. False when it still runs: it is then left
  // to end by itself.
  bool Stop(TFiasTime deadline);

  // What the thread shares with the connector (internal).
  struct TShared;

 private:
  std::shared_ptr<TShared> shared_;
  std::thread thread_;
};
