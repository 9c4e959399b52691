/*
 * Alternates between reading and handling on one connection: the socket is read only when the
 * framer holds no whole frame. The context outlives each turn, so bytes received past a NUL reach
 * the next one.
 */
#include "shell/RequestIntakeUnit.h"

#include "common/TextCodecUnit.h"
#include "protocol/DoorlockMessageHandlerUnit.h"

namespace {

constexpr size_t kReadChunk = 4096;

// The next frame of a turn, or false when the connection ends first.
bool ReadFrame(TIntakeContext& context, std::string* frame) {
  for (;;) {
    switch (context.Framer().Next(frame)) {
      case TRequestFramer::TResult::kFrame:
        return true;
      case TRequestFramer::TResult::kTooLong:
        return false;
      case TRequestFramer::TResult::kNeedMore:
        break;
    }
    char chunk[kReadChunk];
    size_t received = 0;
    if (!context.Connection().Read(chunk, sizeof chunk, &received).IsOk() || received == 0) {
      return false;
    }
    context.Framer().Append(std::string_view(chunk, received));
  }
}

}  // namespace

bool TCPServerExecute(TIntakeContext& context) {
  TDoorlockMessageHandler handler;
  std::string frame;
  // Stopping() is asked again after ReadFrame because the read may wait for long, and the listener
  // can begin to stop meanwhile.
  if (context.Stopping() || !ReadFrame(context, &frame) || context.Stopping()) return false;
  // The emptied frame still goes to the handler, whose result decides whether the connection goes
  // on.
  if (!IsWellFormedUtf8(frame)) frame.clear();
  const bool handled = handler.ProcessMessage(context, frame);
  return handled && context.KeepConnectionOpen;
}

void ServeDoorlockConnection(TTcpConnection& connection) {
  TIntakeContext context(connection);
  while (TCPServerExecute(context)) {
  }
}
