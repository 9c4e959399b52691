#pragma once

#include <string_view>

#include "common/StatusUnit.h"

// One PMS connection as the request handler sees it: a way to send bytes and
// the connection's KeepConnectionOpen flag. Owned by the connection's thread
// and touched only there.
class TConnectionContext {
 public:
  TConnectionContext() = default;
  virtual ~TConnectionContext() = default;
  TConnectionContext(const TConnectionContext&) = delete;
  TConnectionContext& operator=(const TConnectionContext&) = delete;

  // Sends all of `bytes` in one write; a failure carries the network's message.
  [[nodiscard]] virtual TStatus Write(std::string_view bytes) = 0;

  // True once the server has begun to shut down: a job that has not yet taken
  // the door-lock job lock must not start. A job already started still answers.
  virtual bool Stopping() const { return false; }

  // False when the connection is accepted; set only by an issue request's
  // optional keep-open field; read by the intake after each request.
  bool KeepConnectionOpen = false;
};
