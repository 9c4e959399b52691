#include "shell/HeadlessNoiseFilterUnit.h"

#include <atomic>

namespace {

const QString kRuntimeFolderFallback =
    QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to ");
const QString kNoSizeHints = QStringLiteral("This plugin does not support propagateSizeHints()");

// The handler that was in force before the filter; set once, before any other
// thread exists.
std::atomic<QtMessageHandler> previousHandler{nullptr};

void FilterMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (IsHeadlessStartUpNoise(type, message)) return;
  if (const QtMessageHandler previous = previousHandler.load()) previous(type, context, message);
}

}  // namespace

bool IsHeadlessStartUpNoise(QtMsgType type, const QString& message) {
  if (type != QtWarningMsg) return false;
  return message == kNoSizeHints || message.startsWith(kRuntimeFolderFallback);
}

void InstallHeadlessNoiseFilter() {
  if (previousHandler.load() != nullptr) return;
  // Qt hands back its default handler when none was installed, so every
  // message that is not noise still reaches standard error as before.
  previousHandler.store(qInstallMessageHandler(&FilterMessage));
}
