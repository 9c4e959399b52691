#pragma once

#include <QString>
#include <QtGlobal>

// Two warnings that Qt prints at every start without a display and that tell
// a service's journal nothing: the runtime folder Qt falls back to when
// XDG_RUNTIME_DIR is not set (as under the service manager), and the offscreen
// platform's lack of window size hints. True for exactly these two; every
// other message, other runtime-folder warnings (wrong owner or permissions)
// included, is not noise.
bool IsHeadlessStartUpNoise(QtMsgType type, const QString& message);

// Installs a Qt message handler that drops those two warnings and hands every
// other message to the handler in force before it. Call on the main thread
// before the QApplication is created; a second call changes nothing. The
// handler itself may run on any thread.
void InstallHeadlessNoiseFilter();
