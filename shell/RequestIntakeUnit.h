#pragma once

#include "net/TcpServerUnit.h"
#include "protocol/ConnectionContextUnit.h"
#include "shell/RequestFramerUnit.h"

// The request intake of one PMS connection: its context (the socket and the
// KeepConnectionOpen flag, false when accepted) and the frame buffer. Owned by
// the connection's thread.
class TIntakeContext : public TConnectionContext {
 public:
  explicit TIntakeContext(TTcpConnection& connection) : connection_(connection) {}

  TStatus Write(std::string_view bytes) override { return connection_.Write(bytes); }
  bool Stopping() const override { return connection_.ServerStopping(); }

  TTcpConnection& Connection() { return connection_; }
  TRequestFramer& Framer() { return framer_; }

 private:
  TTcpConnection& connection_;
  TRequestFramer framer_;
};

// One turn of a connection: reads the next request frame (waiting without any
// time limit), decodes it as UTF-8 (a frame that is not well-formed UTF-8 gives
// the empty text), hands it to a fresh TDoorlockMessageHandler and releases the
// handler. Returns true when the connection stays open for the next turn: the
// request was handled and KeepConnectionOpen is set. Returns false when the
// connection must close: the peer closed or the network failed, more than
// 16384 bytes came before a NUL, the request failed, KeepConnectionOpen is
// false, or the listener is stopping (then no further request is handed on,
// not even one already buffered). Writes nothing to the log or the client of
// its own.
bool TCPServerExecute(TIntakeContext& context);

// Runs turns until one says the connection closes; the listener then closes it.
void ServeDoorlockConnection(TTcpConnection& connection);
