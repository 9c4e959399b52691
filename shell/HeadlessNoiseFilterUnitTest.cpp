/*
 * Checks which Qt messages the noise filter drops by putting a recording handler underneath it.
 * One table feeds both the predicate and the installed filter, and what reaches the recorder must
 * equal, in order, the rows marked as kept. The recording handler goes in before the filter,
 * because the filter hands messages to the handler it replaced when it was installed.
 */
#include <QString>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell/HeadlessNoiseFilterUnit.h"

namespace {

// What reached the handler behind the noise filter.
std::vector<std::pair<QtMsgType, QString>>& PassedOn() {
  static std::vector<std::pair<QtMsgType, QString>> messages;
  return messages;
}

TEST(HeadlessNoiseFilterTest, DropsExactlyTheTwoStartUpWarnings) {
  const struct {
    QtMsgType type;
    const char* message;
    bool dropped;
  } cases[] = {
      {QtWarningMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-vesk'",
       true},
      {QtWarningMsg, "This plugin does not support propagateSizeHints()", true},
      // Kept: the same words as another kind of message, near misses, and the
      // runtime-folder warnings that point at a real problem.
      {QtCriticalMsg, "This plugin does not support propagateSizeHints()", false},
      {QtDebugMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/x'", false},
      {QtWarningMsg, "This plugin does not support raise()", false},
      {QtWarningMsg, "This plugin does not support propagateSizeHints() for this window", false},
      {QtWarningMsg,
       "QStandardPaths: wrong permissions on runtime directory /tmp/runtime-vesk, 0755 instead of "
       "0700",
       false},
      {QtWarningMsg, "QStandardPaths: runtime directory '/run/user/1000' is not owned by UID 1000",
       false},
      {QtWarningMsg, "", false},
  };
  PassedOn().clear();
  // Qt takes a plain function pointer here, so the lambda cannot capture anything; that is why the
  // messages go to PassedOn() and not to a local list.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    PassedOn().emplace_back(type, message);
  });
  InstallHeadlessNoiseFilter();
  std::vector<std::pair<QtMsgType, QString>> expected;
  for (const auto& c : cases) {
    const QString message = QString::fromUtf8(c.message);
    EXPECT_EQ(IsHeadlessStartUpNoise(c.type, message), c.dropped) << c.type << " " << c.message;
    const QMessageLogContext context;
    qt_message_output(c.type, context, message);
    if (!c.dropped) expected.emplace_back(c.type, message);
  }
  // Puts Qt's default handler back before the comparison, so no later message is added to the
  // list.
  qInstallMessageHandler(nullptr);
  EXPECT_EQ(PassedOn(), expected);
}

}  // namespace
