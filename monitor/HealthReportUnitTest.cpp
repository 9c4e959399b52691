// The health rules: a table of desk states and times against the status and
// the reasons they give, and the JSON document made of them.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/DateTimeTestUnit.h"
#include "monitor/HealthReportUnit.h"

namespace {

using namespace vesk_testing;

// One minute as a fraction of a day, the unit in which TDateTime counts.
constexpr double kMinute = 1.0 / (24 * 60);

// The program start in these tests; the other times are given as minutes after it.
const TDateTime kStart = At(2024, 3, 5, 14, 0, 0);

// A desk with everything well: serving, port open, store answered, link up.
THealthInputs Healthy() {
  THealthInputs in;
  in.Started = kStart;
  in.Desk.Listener = TListenerState::kServing;
  in.Desk.ListenerPort = 8886;
  in.Desk.ListenerSince = kStart;
  in.Desk.EncoderPortOpen = true;
  // One minute before the 60-minute mark at which many cases are judged, which gives the sample an
  // age of 60 seconds there.
  in.Desk.EncoderPortSampledAt = kStart + 59 * kMinute;
  // Cases that only turn Ok to false keep this step, so their reason names kRecord's text.
  in.StoreLastStep = TStoreStepReport{.Step = TStoreStep::kRecord, .Ok = true, .At = kStart};
  in.FiasConfigured = true;
  in.Desk.FiasLinkConfigured = true;
  in.Desk.FiasLink = TFiasLinkStatusKind::kConnected;
  in.Desk.FiasLinkSince = kStart;
  return in;
}

// Each row takes the healthy desk, spoils it with Arrange and judges it the given number of
// minutes after the start. Reasons serves two checks: the exact list expected and, by being empty
// or not, the expected Ok. A new row should therefore change only what it is about.
TEST(HealthReportTest, TheStatesGiveTheirStatusAndReasons) {
  const struct {
    const char* Name;
    std::function<void(THealthInputs&)> Arrange;
    double MinutesAfterStart;
    std::vector<std::string> Reasons;  // empty: ok
  } cases[] = {
      {"all well", [](THealthInputs&) {}, 60, {}},
      {"listener not started",
       [](THealthInputs& in) { in.Desk.Listener = TListenerState::kNotStarted; },
       1,
       {"XML 监听未启动"}},
      {"listener failed",
       [](THealthInputs& in) {
         in.Desk.Listener = TListenerState::kFailed;
         in.Desk.ListenerError = "Address already in use";
       },
       1,
       {"XML 监听启动失败：Address already in use"}},
      {"port closed",
       [](THealthInputs& in) { in.Desk.EncoderPortOpen = false; },
       60,
       {"编码器串口未打开"}},
      {"port never sampled",
       [](THealthInputs& in) { in.Desk.EncoderPortOpen.reset(); },
       60,
       {"编码器串口状态未知"}},
      {"port closed on a desk without an encoder",
       [](THealthInputs& in) {
         in.HasEncoder = false;
         // Would degrade a desk with an encoder; here the part is skipped before the port is
         // looked at.
         in.Desk.EncoderPortOpen = false;
       },
       60,
       {}},
      {"store failed its last step",
       [](THealthInputs& in) { in.StoreLastStep->Ok = false; },
       60,
       {"记录库最近一步失败：保存发卡记录"}},
      {"store failed to open",
       [](THealthInputs& in) {
         // Given in the order Step, Ok, At; the step decides which text ends the reason.
         in.StoreLastStep = {TStoreStep::kOpen, false, kStart};
       },
       60,
       {"记录库最近一步失败：打开数据库"}},
      {"store not asked yet", [](THealthInputs& in) { in.StoreLastStep.reset(); }, 60, {}},
      {"store failed on a desk without one",
       [](THealthInputs& in) {
         in.StoreUsed = false;
         // A failed step must go unnoticed when no store is used.
         in.StoreLastStep->Ok = false;
       },
       60,
       {}},
      {"link lost 5 minutes ago",
       [](THealthInputs& in) {
         in.Desk.FiasLink = TFiasLinkStatusKind::kDisconnected;
         // Lost at minute 55 and judged at minute 60: an age of 5 minutes is the limit itself,
         // which still passes.
         in.Desk.FiasLinkSince = kStart + 55 * kMinute;
       },
       60,
       {}},
      {"link lost 6 minutes ago",
       [](THealthInputs& in) {
         in.Desk.FiasLink = TFiasLinkStatusKind::kReconnecting;
         // Six minutes exceed the grace of five. The reason names the grace, 5, and not the time
         // that has really passed.
         in.Desk.FiasLinkSince = kStart + 54 * kMinute;
       },
       60,
       {"FIAS 链路已超过 5 分钟未连接"}},
      {"link lost 6 minutes ago with a keep-alive of 9 minutes",
       [](THealthInputs& in) {
         // Raises the grace to 9 + 1 = 10 minutes, so the same loss of 6 minutes that degrades the
         // desk above is accepted here.
         in.KeepAliveMinutes = 9;
         in.Desk.FiasLink = TFiasLinkStatusKind::kDisconnected;
         in.Desk.FiasLinkSince = kStart + 54 * kMinute;
       },
       60,
       {}},
      {"link lost 11 minutes ago with a keep-alive of 9 minutes",
       [](THealthInputs& in) {
         in.KeepAliveMinutes = 9;
         in.Desk.FiasLink = TFiasLinkStatusKind::kDisconnected;
         // 60 - 49 = 11 minutes, just over the grace of 10, and the reason now names 10.
         in.Desk.FiasLinkSince = kStart + 49 * kMinute;
       },
       60,
       {"FIAS 链路已超过 10 分钟未连接"}},
      {"link waiting since a start 4 minutes ago",
       [](THealthInputs& in) {
         in.Desk.FiasLink = TFiasLinkStatusKind::kWaiting;
         // A link that has been waiting since the start gets the same grace as a lost one: 4
         // minutes pass, and 6 in the next row do not.
         in.Desk.FiasLinkSince = kStart;
       },
       4,
       {}},
      {"link waiting since a start 6 minutes ago",
       [](THealthInputs& in) {
         in.Desk.FiasLink = TFiasLinkStatusKind::kWaiting;
         in.Desk.FiasLinkSince = kStart;
       },
       6,
       {"FIAS 链路已超过 5 分钟未连接"}},
      {"link configured but never told, 6 minutes after the start",
       [](THealthInputs& in) { in.Desk.FiasLinkConfigured = false; },
       6,
       {"FIAS 链路已超过 5 分钟未连接"}},
      {"no link configured",
       [](THealthInputs& in) {
         // Without a configured link no amount of time counts against it, hence the 600 minutes.
         in.FiasConfigured = false;
         in.Desk.FiasLinkConfigured = false;
       },
       600,
       {}},
      {"everything down at once",
       [](THealthInputs& in) {
         in.Desk.Listener = TListenerState::kNotStarted;
         in.Desk.EncoderPortOpen = false;
         in.StoreLastStep->Ok = false;
         // FiasLinkSince is left at the start, so the loss is 60 minutes old and well past the
         // grace. The reasons are compared in order: listener, encoder, store, link.
         in.Desk.FiasLink = TFiasLinkStatusKind::kDisconnected;
       },
       60,
       {"XML 监听未启动", "编码器串口未打开", "记录库最近一步失败：保存发卡记录",
        "FIAS 链路已超过 5 分钟未连接"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy for each row, so that no row sees another's changes.
    THealthInputs in = Healthy();
    c.Arrange(in);
    const THealthReport report = MakeHealthReport(in, kStart + c.MinutesAfterStart * kMinute);
    EXPECT_EQ(report.Ok, c.Reasons.empty());
    EXPECT_EQ(report.Reasons, c.Reasons);
  }
}

// Parses the JSON back and checks values by key, so the order of keys in the text does not matter.
TEST(HealthReportTest, TheDocumentHoldsEachPartsStateAndAge) {
  THealthInputs in = Healthy();
  in.Desk.FiasLink = TFiasLinkStatusKind::kDisconnected;
  // Lost at minute 50 and judged at minute 60: 600 seconds, beyond the 300 allowed, so this is the
  // one part that is not ok.
  in.Desk.FiasLinkSince = kStart + 50 * kMinute;
  const std::string json = HealthJson(MakeHealthReport(in, kStart + 60 * kMinute));
  const QJsonObject doc = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  EXPECT_EQ(doc.value("status").toString().toStdString(), "degraded") << json;
  // Stops the test here if the list is not of size one, as the next check reads its first element.
  ASSERT_EQ(doc.value("reasons").toArray().size(), 1) << json;
  EXPECT_EQ(doc.value("reasons").toArray()[0].toString().toStdString(),
            "FIAS 链路已超过 5 分钟未连接");
  const QJsonObject parts = doc.value("parts").toObject();
  // The listener and the store date from the start, 3600 seconds earlier; the encoder was sampled
  // at minute 59, 60 seconds earlier.
  const struct {
    const char* Name;
    bool Ok;
    const char* State;
    double Age;
  } expected[] = {
      {"listener", true, "serving", 3600},
      {"encoder", true, "open", 60},
      {"store", true, "ok", 3600},
      {"fias_link", false, "disconnected", 600},
  };
  // The loop looks up only the expected names, so an additional part would be noticed only here.
  EXPECT_EQ(parts.size(), 4);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.Name);
    const QJsonObject part = parts.value(e.Name).toObject();
    EXPECT_EQ(part.value("ok").toBool(), e.Ok);
    EXPECT_EQ(part.value("state").toString().toStdString(), e.State);
    // A missing or null age reads as -1, which no row expects. HealthJson rounds to whole seconds,
    // which removes the small errors of calculating in fractions of a day.
    EXPECT_DOUBLE_EQ(part.value("age_seconds").toDouble(-1), e.Age);
  }
  // The compact form that a check can match on.
  EXPECT_NE(HealthJson(MakeHealthReport(Healthy(), kStart)).find("\"status\":\"ok\""),
            std::string::npos);
}

}  // namespace
