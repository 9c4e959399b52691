/*
 * Judges the desk's health from a set of copied inputs and turns the verdict into JSON.
 * MakeHealthReport runs one helper per part; a helper whose part the desk does not use returns
 * without adding anything. The others work out a state word, an age and a reason, and pass them to
 * Add, the one place where a part can turn the report degraded. The clock is not read here: the
 * caller's `now` dates everything.
 */
#include "monitor/HealthReportUnit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

constexpr double kSecondsPerDay = 24.0 * 60.0 * 60.0;

// Reasons, in the operators' language.
constexpr std::string_view kListenerNotStarted = "XML 监听未启动";
constexpr std::string_view kListenerFailed = "XML 监听启动失败：";  // + the error
constexpr std::string_view kPortClosed = "编码器串口未打开";
constexpr std::string_view kPortUnknown = "编码器串口状态未知";
constexpr std::string_view kStoreFailed = "记录库最近一步失败：";  // + the step
constexpr std::string_view kFiasDownBefore = "FIAS 链路已超过 ";   // + minutes
constexpr std::string_view kFiasDownAfter = " 分钟未连接";

// Times are in days, so a difference of 1/1440 gives 60 seconds. A time later than now, as after
// the clock was set back, gives 0 and not a negative age.
double AgeSeconds(TDateTime then, TDateTime now) {
  return std::max(0.0, (now - then) * kSecondsPerDay);
}

std::string_view StepText(TStoreStep step) {
  switch (step) {
    case TStoreStep::kOpen:
      return "打开数据库";
    case TStoreStep::kLookUp:
      return "读取房间入住时间";
    case TStoreStep::kRoomTime:
      return "保存房间入住时间";
    case TStoreStep::kAddRoom:
      return "新建房间";
    case TStoreStep::kRecord:
      return "保存发卡记录";
    // Leaves the switch for the text below it, which also covers a value outside the enumeration.
    case TStoreStep::kGroup:
      break;
  }
  return "提交";
}

// The reason is dropped when the part is ok, so callers may build one without checking first. The
// part is moved last because its Ok is read before.
void Add(THealthReport* report, THealthPart part, std::string reason) {
  if (!part.Ok) {
    report->Ok = false;
    report->Reasons.push_back(std::move(reason));
  }
  report->Parts.push_back(std::move(part));
}

void AddListener(const THealthInputs& in, TDateTime now, THealthReport* report) {
  const TDeskSnapshot& desk = in.Desk;
  THealthPart part{.Name = "listener", .Ok = desk.Listener == TListenerState::kServing};
  std::string reason;
  switch (desk.Listener) {
    case TListenerState::kServing:
      part.State = "serving";
      break;
    case TListenerState::kFailed:
      part.State = "failed";
      reason = std::string(kListenerFailed).append(desk.ListenerError);
      break;
    case TListenerState::kNotStarted:
      part.State = "not_started";
      reason = kListenerNotStarted;
      break;
  }
  // Before the first report ListenerSince is still 0, which would give an age of many years; the
  // program's start is used instead.
  part.AgeSeconds = AgeSeconds(
      desk.Listener == TListenerState::kNotStarted ? in.Started : desk.ListenerSince, now);
  Add(report, std::move(part), std::move(reason));
}

void AddEncoder(const THealthInputs& in, TDateTime now, THealthReport* report) {
  if (!in.HasEncoder) return;
  const std::optional<bool>& open = in.Desk.EncoderPortOpen;
  // An empty optional does not equal true, so a port that was never sampled is not ok, just like a
  // closed one.
  THealthPart part{.Name = "encoder", .Ok = open == true};
  part.State = !open ? "unknown" : *open ? "open" : "closed";
  if (open) part.AgeSeconds = AgeSeconds(in.Desk.EncoderPortSampledAt, now);
  Add(report, std::move(part), std::string(!open ? kPortUnknown : kPortClosed));
}

void AddStore(const THealthInputs& in, TDateTime now, THealthReport* report) {
  if (!in.StoreUsed) return;
  const std::optional<TStoreStepReport>& last = in.StoreLastStep;
  // With no step yet the part is ok, its state is "unknown" and its age stays empty.
  THealthPart part{.Name = "store", .Ok = !last || last->Ok};
  part.State = !last ? "unknown" : last->Ok ? "ok" : "failed";
  std::string reason;
  if (last) {
    part.AgeSeconds = AgeSeconds(last->At, now);
    reason = std::string(kStoreFailed).append(StepText(last->Step));
  }
  Add(report, std::move(part), std::move(reason));
}

void AddFiasLink(const THealthInputs& in, TDateTime now, THealthReport* report) {
  if (!in.FiasConfigured) return;
  const TDeskSnapshot& desk = in.Desk;
  // A link that has not reported yet is judged as waiting, not by the snapshot's default kNone.
  const TFiasLinkStatusKind kind =
      desk.FiasLinkConfigured ? desk.FiasLink : TFiasLinkStatusKind::kWaiting;
  // Since when the link is in its state: the loss, or the start while it has
  // never been told.
  const TDateTime since =
      desk.FiasLinkConfigured ? std::max(desk.FiasLinkSince, in.Started) : in.Started;
  // A keep-alive of 9 minutes gives max(5, 10) = 10 minutes of grace; one of 0 gives 5.
  const int32_t grace = std::max(kFiasGraceMinutes, in.KeepAliveMinutes + 1);
  const double age = AgeSeconds(since, now);
  // A connected link is ok at any age. In any other state it stays ok up to and including the
  // grace time, so with 5 minutes an age of 300 seconds still passes.
  THealthPart part{.Name = "fias_link",
                   .Ok = kind == TFiasLinkStatusKind::kConnected || age <= grace * 60.0,
                   .State = std::string(TFiasLinkStatus::Word(kind)),
                   .AgeSeconds = age};
  Add(report, std::move(part),
      std::string(kFiasDownBefore).append(std::to_string(grace)).append(kFiasDownAfter));
}

// The length is passed along because a string_view need not end in a null character.
QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

THealthReport MakeHealthReport(const THealthInputs& inputs, TDateTime now) {
  THealthReport report;
  AddListener(inputs, now, &report);
  AddEncoder(inputs, now, &report);
  AddStore(inputs, now, &report);
  AddFiasLink(inputs, now, &report);
  return report;
}

std::string HealthJson(const THealthReport& report) {
  QJsonArray reasons;
  for (const std::string& reason : report.Reasons) reasons.append(Text(reason));
  // QJsonObject keeps its keys sorted, so the order of report.Parts does not carry over to the
  // document; readers must look parts up by name.
  QJsonObject parts;
  for (const THealthPart& part : report.Parts) {
    QJsonObject value{{"ok", part.Ok}, {"state", Text(part.State)}};
    // Whole seconds are written, and null for an unknown age, so that it cannot be mistaken for 0.
    value.insert("age_seconds", part.AgeSeconds ? QJsonValue(std::round(*part.AgeSeconds))
                                                : QJsonValue(QJsonValue::Null));
    parts.insert(Text(part.Name), value);
  }
  const QJsonObject document{
      {"status", report.Ok ? "ok" : "degraded"}, {"reasons", reasons}, {"parts", parts}};
  return QJsonDocument(document).toJson(QJsonDocument::Compact).toStdString();
}
