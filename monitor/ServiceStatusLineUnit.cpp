/*
 * Builds the status text by appending its parts to one string in a fixed order, each behind a
 * separator. The helpers map an enum value or a time span to fixed wording, and the caller passes
 * in the current time, so no clock is read here. Listener, port and last job appear even when
 * nothing is known of them; the link and the key coders are left out when they do not apply.
 */
#include "monitor/ServiceStatusLineUnit.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "fiaslink/KeyCoderStatusUnit.h"

namespace {

constexpr std::string_view kSeparator = "；";
constexpr std::string_view kListenerServingPrefix = "XML 监听：端口 ";  // + port
constexpr std::string_view kListenerNotStarted = "XML 监听：未启动";
constexpr std::string_view kListenerFailed = "XML 监听：启动失败";
constexpr std::string_view kPortOpen = "串口：已打开";
constexpr std::string_view kPortClosed = "串口：未打开";
constexpr std::string_view kPortUnknown = "串口：未知";
constexpr std::string_view kFiasLinkNotStarted = "FIAS 链路：未启动";
constexpr std::string_view kNoJob = "最近作业：无";
constexpr std::string_view kJobPrefix = "最近作业：";  // + front end, " ", job, outcome, "，", age
constexpr std::string_view kAgeInfix = "，";
constexpr std::string_view kJustNow = "刚刚";
constexpr std::string_view kMinutesAgo = " 分钟前";
constexpr std::string_view kHoursAgo = " 小时前";
constexpr std::string_view kDaysAgo = " 天前";

constexpr int64_t kMinutesPerHour = 60;
// 2880 minutes. Hours therefore run up to 47 and the first figure in days is 2; "1 天前" never
// appears.
constexpr int64_t kMinutesShownAsHours = 48 * kMinutesPerHour;
constexpr int64_t kMinutesPerDay = 24 * kMinutesPerHour;
// A millionth of a minute is 60 microseconds: well above the rounding error of a date, far too
// little to show in the age.
constexpr double kAgeSlackMinutes = 1e-6;

std::string_view FrontEndText(TCardJobFrontEnd frontEnd) {
  switch (frontEnd) {
    case TCardJobFrontEnd::kXml:
      return "XML";
    case TCardJobFrontEnd::kFias:
      return "FIAS";
    case TCardJobFrontEnd::kTestWindow:
      return "测试窗口";
    case TCardJobFrontEnd::kUnnamed:
      break;
  }
  // Reached by kUnnamed and by a value outside the enum. Without a default label the compiler can
  // warn when a new enumerator is not handled.
  return "其他";
}

std::string_view KindText(TCardJobKind kind) {
  switch (kind) {
    case TCardJobKind::kIssue:
      return "发卡";
    case TCardJobKind::kRead:
      return "读卡";
    case TCardJobKind::kErase:
    case TCardJobKind::kKeyDelete:  // never a last card job (TDeskState keeps them out)
    case TCardJobKind::kRefused:
      break;
  }
  return "注销卡";
}

// Done, not started (the encoder busy, shut-down, the port not open), or failed.
std::string_view OutcomeText(const TCardJobOutcome& outcome) {
  if (outcome.Done) return "成功";
  // An exception outranks the failure code: a job that raised counts as failed even if Failure
  // says kBusy.
  if (!outcome.Raised &&
      (outcome.Failure == TCardJobFailure::kBusy || outcome.Failure == TCardJobFailure::kShutDown ||
       outcome.Failure == TCardJobFailure::kPortNotOpen)) {
    return "未执行";
  }
  return "失败";
}

std::string AgeText(TDateTime then, TDateTime now) {
  // OLE dates near today hold about a microsecond: a whole number of minutes
  // must not come out one short.
  const double minutes = std::floor((now - then) * 24.0 * 60.0 + kAgeSlackMinutes);
  // Written as a negation so that a NaN lands here as well and never reaches the integer cast. A
  // job dated in the future gives a negative number and also ends here.
  if (!(minutes >= 1.0)) return std::string(kJustNow);
  const auto whole = static_cast<int64_t>(minutes);
  if (whole < kMinutesPerHour) return std::to_string(whole).append(kMinutesAgo);
  if (whole < kMinutesShownAsHours) {
    // Integer division drops the rest: 2879 minutes give 47 hours, and below, 4321 minutes give 3
    // days.
    return std::to_string(whole / kMinutesPerHour).append(kHoursAgo);
  }
  return std::to_string(whole / kMinutesPerDay).append(kDaysAgo);
}

}  // namespace

std::string ServiceStatusLine(const TDeskSnapshot& desk, TDateTime now) {
  std::string line;
  switch (desk.Listener) {
    case TListenerState::kServing:
      line.append(kListenerServingPrefix).append(std::to_string(desk.ListenerPort));
      break;
    case TListenerState::kFailed:
      // The error text in the snapshot is not shown, only that the start failed.
      line.append(kListenerFailed);
      break;
    case TListenerState::kNotStarted:
      line.append(kListenerNotStarted);
      break;
  }
  line.append(kSeparator);
  // Tests whether there is a sample at all, not whether the port is open; the value may be read
  // only in the else branch.
  if (!desk.EncoderPortOpen) {
    line.append(kPortUnknown);
  } else {
    line.append(*desk.EncoderPortOpen ? kPortOpen : kPortClosed);
  }
  if (desk.FiasLinkConfigured) {
    const std::string_view link = TFiasLinkStatus::Text(desk.FiasLink);
    // kNone, the state before the link has reported, has no text of its own and reads as not
    // started.
    line.append(kSeparator).append(link.empty() ? kFiasLinkNotStarted : link);
  }
  // A routing desk's coders follow the link: "编码器 3/4 在线".
  if (const std::string coders = KeyCodersOnlineText(desk.KeyCoders); !coders.empty()) {
    line.append(kSeparator).append(coders);
  }
  line.append(kSeparator);
  if (!desk.LastJob) {
    line.append(kNoJob);
  } else {
    const TCardJobOutcome& job = desk.LastJob->Outcome;
    line.append(kJobPrefix)
        .append(FrontEndText(job.FrontEnd))
        .append(" ")
        .append(KindText(job.Kind))
        .append(OutcomeText(job))
        .append(kAgeInfix)
        .append(AgeText(desk.LastJob->At, now));
  }
  return line;
}
