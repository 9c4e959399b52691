#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "fias/FiasCodecUnit.h"
#include "tools/FiasPmsUnit.h"

// One check of a desk's FIAS link, as the PMS makes it, for vesk-pms-check
// --fias: connect to the desk (its link listens) or wait for it to connect
// (its link connects), make the handshake, send one KZ (a card read, which
// changes nothing on the encoder or in the records), and wait for the desk's
// KZ answer; then end the link with LE. The KZ names the workstation
// PMS-CHECK and, when given, a key coder; a routing desk serves one that
// names none on its DefaultKeyCoder. No state; nothing throws.
struct TFiasCheckOptions {
  std::string Host = "127.0.0.1";
  std::string Port;         // the desk's port (connecting)
  bool Listen = false;      // wait for the desk on ListenPort instead
  uint16_t ListenPort = 0;  // (listening; 0: any free port)
  std::string ListenAddress = "0.0.0.0";
  TFiasEncoding Encoding = TFiasEncoding::kUtf8;
  std::string KeyCoder;  // KC of the KZ; empty: the KZ carries no KC
  // One bound for the whole check: connecting (or waiting for the desk), the
  // handshake and the answer.
  std::chrono::milliseconds Timeout{10000};
};

struct TFiasCheckResult {
  TFiasPms::TOutcome Outcome = TFiasPms::TOutcome::kFailed;
  std::string Peer;                          // "a.b.c.d:port" of the desk
  std::string Answer;                        // the desk's KZ, data between STX and ETX
  std::chrono::microseconds ConnectTime{0};  // until the connection stood
  std::chrono::microseconds Handshake{0};    // from the connection to the link alive
  std::chrono::microseconds RoundTrip{0};    // from the KZ sent to its answer
  std::string Error;                         // what went wrong, in English
};

TFiasCheckResult RunFiasCheck(const TFiasCheckOptions& options);
