// The status line the service manager shows, from a table of desk states.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/testing/DateTimeTestUnit.h"
#include "monitor/ServiceStatusLineUnit.h"

namespace {

using namespace vesk_testing;

// Dates count in days, so a minute is 1/1440.
constexpr double kMinute = 1.0 / (24 * 60);

// A desk whose listener is up; nullopt for the port means that it was never sampled.
TDeskSnapshot Serving(std::optional<bool> portOpen) {
  TDeskSnapshot s;
  s.Listener = TListenerState::kServing;
  s.ListenerPort = 8886;
  s.EncoderPortOpen = portOpen;
  return s;
}

// Takes the snapshot by value and returns it, so the helpers can be nested. A negative
// `minutesAgo` dates the job after `now`.
TDeskSnapshot WithJob(TDeskSnapshot s, TCardJobOutcome outcome, double minutesAgo, TDateTime now) {
  s.LastJob = TLastCardJob{.Outcome = outcome, .At = now - minutesAgo * kMinute};
  return s;
}

TDeskSnapshot WithLink(TDeskSnapshot s, TFiasLinkStatusKind kind) {
  s.FiasLinkConfigured = true;
  s.FiasLink = kind;
  return s;
}

TEST(ServiceStatusLineTest, SaysListenerPortLinkAndLastJobWithARoundedAge) {
  // A fixed time instead of the clock, so that every age in the table comes out the same on each
  // run.
  const TDateTime now = At(2024, 3, 5, 14, 0, 0);
  const TCardJobOutcome xmlIssued{
      .FrontEnd = TCardJobFrontEnd::kXml, .Kind = TCardJobKind::kIssue, .Done = true};
  // Neither done nor raised, so the failure code decides: a refusal by the device reads "失败",
  // while kBusy in the next outcome reads "未执行".
  const TCardJobOutcome fiasReadRefused{.FrontEnd = TCardJobFrontEnd::kFias,
                                        .Kind = TCardJobKind::kRead,
                                        .Failure = TCardJobFailure::kDeviceRefused};
  const TCardJobOutcome fiasBusy{.FrontEnd = TCardJobFrontEnd::kFias,
                                 .Kind = TCardJobKind::kIssue,
                                 .Failure = TCardJobFailure::kBusy};
  // Sets no failure code: Raised alone must be enough for "失败".
  const TCardJobOutcome testEraseRaised{
      .FrontEnd = TCardJobFrontEnd::kTestWindow, .Kind = TCardJobKind::kErase, .Raised = true};
  struct TCase {
    const char* Name;
    TDeskSnapshot Desk;
    std::string Line;
  };
  // No port sample, so the port reads "未知". Two of the three coders added below are online, which
  // gives "2/3".
  TDeskSnapshot routing = WithLink(Serving(std::nullopt), TFiasLinkStatusKind::kConnected);
  // Naming std::pair once fixes the element type; the other braces convert to it.
  for (const auto& [coder, online] : {std::pair{"1", true}, {"2", false}, {"3", true}}) {
    TKeyCoderState state;
    state.KeyCoder = coder;
    state.Online = online;
    routing.KeyCoders.push_back(state);
  }
  TDeskSnapshot failed;
  failed.Listener = TListenerState::kFailed;
  // Must not turn up in the expected line, which has only the fixed wording for a failed start.
  failed.ListenerError = "Address already in use";
  failed.EncoderPortOpen = false;
  // The ages sit next to the limits: 59.9 minutes round down to 59, 47 * 60 + 59 = 2879 is the
  // last minute shown in hours, and 4321 minutes are one past three full days.
  const TCase cases[] = {
      {"at start", TDeskSnapshot{}, "XML 监听：未启动；串口：未知；最近作业：无"},
      {"serving, no job", Serving(true), "XML 监听：端口 8886；串口：已打开；最近作业：无"},
      {"listener failed", failed, "XML 监听：启动失败；串口：未打开；最近作业：无"},
      {"link waiting", WithLink(Serving(true), TFiasLinkStatusKind::kWaiting),
       "XML 监听：端口 8886；串口：已打开；FIAS 链路：等待连接；最近作业：无"},
      {"routing desk without an encoder", routing,
       "XML 监听：端口 8886；串口：未知；FIAS 链路：已连接；编码器 2/3 在线；最近作业：无"},
      {"link not yet told", WithLink(Serving(true), TFiasLinkStatusKind::kNone),
       "XML 监听：端口 8886；串口：已打开；FIAS 链路：未启动；最近作业：无"},
      {"job seconds ago", WithJob(Serving(true), xmlIssued, 0.9, now),
       "XML 监听：端口 8886；串口：已打开；最近作业：XML 发卡成功，刚刚"},
      {"job dated after now", WithJob(Serving(true), xmlIssued, -5, now),
       "XML 监听：端口 8886；串口：已打开；最近作业：XML 发卡成功，刚刚"},
      {"minutes round down", WithJob(Serving(true), fiasReadRefused, 59.9, now),
       "XML 监听：端口 8886；串口：已打开；最近作业：FIAS 读卡失败，59 分钟前"},
      {"hours",
       WithJob(WithLink(Serving(false), TFiasLinkStatusKind::kReconnecting), fiasBusy, 47 * 60 + 59,
               now),
       "XML 监听：端口 8886；串口：未打开；FIAS 链路：正在重连；最近作业：FIAS 发卡未执行，47 "
       "小时前"},
      {"days", WithJob(Serving(true), testEraseRaised, 3 * 24 * 60 + 1, now),
       "XML 监听：端口 8886；串口：已打开；最近作业：测试窗口 注销卡失败，3 天前"},
      {"unnamed front end, port not open",
       WithJob(Serving(true),
               {.Kind = TCardJobKind::kRead, .Failure = TCardJobFailure::kPortNotOpen}, 2, now),
       "XML 监听：端口 8886；串口：已打开；最近作业：其他 读卡未执行，2 分钟前"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ServiceStatusLine(c.Desk, now), c.Line);
  }
}

TEST(ServiceStatusLineTest, StaysTheSameWithinAMinuteOfAge) {
  const TDateTime then = At(2024, 3, 5, 14, 0, 0);
  TDeskSnapshot desk = Serving(true);
  // Front end and kind keep their defaults, as only the age matters here.
  desk.LastJob = TLastCardJob{.Outcome = {.Done = true}, .At = then};
  // 1e-7 of a day is about 9 ms, which puts this age just past the fifth minute. 5.98 minutes
  // still round down to 5, and 6.01 give 6 and thus another line.
  const std::string at5 = ServiceStatusLine(desk, then + 5 * kMinute + 1e-7);
  EXPECT_EQ(ServiceStatusLine(desk, then + 5.98 * kMinute), at5);
  EXPECT_NE(ServiceStatusLine(desk, then + 6.01 * kMinute), at5);
}

}  // namespace
