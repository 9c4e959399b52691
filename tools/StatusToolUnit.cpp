/*
 * Asks a desk's status port for its health over HTTP and turns the JSON answer into a few lines of
 * Chinese text and an exit status. RunStatusTool leads the way: ReadStatusTarget settles host and
 * port from the argument and Option.ini, FetchHealth gets the page, and SummarizeHealth judges and
 * prints it. Each step runs only if the one before succeeded, and a failure ends the run with its
 * own status. Nothing is kept between calls; the results travel through the callers' pointers.
 */
#include "tools/StatusToolUnit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "access/PeerAddressListUnit.h"
#include "access/StatusPortOptionUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

constexpr std::string_view kUsage =
    "用法：vesk-status [主机[:端口]]（不带参数时读取本目录 Option.ini 的 StatusAddress 和 "
    "StatusPort）";
constexpr std::string_view kNoPort = "Option.ini 未设置 StatusPort，请在命令行给出 主机:端口";
constexpr std::string_view kBadPort = "端口应为 1 到 65535：";
constexpr std::string_view kNoAnswer = "无应答：";
// The bracket stays open here; SummarizeHealth adds the HTTP code and closes it.
constexpr std::string_view kNotHealth = "应答不是状态文档（HTTP ";
constexpr std::string_view kOk = "正常";
constexpr std::string_view kDegraded = "异常";
// Limits the whole request, connecting included, to five seconds, so a check cannot hang on a
// silent host.
constexpr long kTimeoutMs = 5000;

struct TWord {
  std::string_view Key;
  std::string_view Text;
};

// The parts are printed in this order, whatever their order in the answer. The keys must stay
// string literals: they are passed on as plain C strings through data(), which needs the
// terminating zero.
constexpr TWord kPartNames[] = {
    {"listener", "XML 监听"},
    {"encoder", "编码器串口"},
    {"store", "记录库"},
    {"fias_link", "FIAS 链路"},
};

constexpr TWord kStateWords[] = {
    {"serving", "服务中"},
    {"not_started", "未启动"},
    {"failed", "失败"},
    {"open", "已打开"},
    {"closed", "未打开"},
    {"unknown", "未知"},
    {"ok", "正常"},
    {"connected", "已连接"},
    {"waiting", "等待连接"},
    {"disconnected", "已断开"},
    {"reconnecting", "正在重连"},
};

// A key that is not in the table is returned as it is, so a state this tool does not know still
// shows.
std::string Word(const TWord* begin, const TWord* end, const std::string& key) {
  for (const TWord* w = begin; w != end; ++w) {
    if (w->Key == key) return std::string(w->Text);
  }
  return key;
}

// "12 秒", "3 分钟", "5 小时", "2 天".
std::string AgeText(double seconds) {
  // Fractions are cut off, not rounded: 59.9 gives "59 秒" and 200 gives "3 分钟". Hours run up to
  // 47, so days start at 2: 172799 gives "47 小时" and 172800 "2 天".
  const auto whole = static_cast<long long>(std::floor(seconds));
  if (whole < 60) return std::to_string(whole) + " 秒";
  if (whole < 3600) return std::to_string(whole / 60) + " 分钟";
  if (whole < 48 * 3600) return std::to_string(whole / 3600) + " 小时";
  return std::to_string(whole / 86400) + " 天";
}

std::string TargetText(const TStatusTarget& target) {
  return target.Host + ":" + std::to_string(target.Port);
}

TStatus UsageError(std::string_view line) { return TStatus::Error(EINVAL, std::string(line)); }

// Takes only digits, so signs and blanks are refused. The limit of five characters keeps the value
// below 100000, where it cannot overflow; "65536" passes that limit and fails the range check.
// *port is written only on success.
bool ReadPort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Called by libcurl, possibly several times for one answer, with data that has no terminating
// zero. Returning any other number than the bytes received would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

// On failure *target may already be partly filled, so it is to be used only after Ok.
TStatus ReadStatusTarget(const std::vector<std::string>& args,
                         const std::filesystem::path& optionFile, TStatusTarget* target) {
  if (args.size() > 1 || (!args.empty() && (args[0].empty() || args[0][0] == '-'))) {
    return UsageError(kUsage);
  }
  TStatusPortOption option;
  // The result is kept and not returned at once: an option file that cannot be read matters only
  // when the port has to come from it, not when the command line gives host and port.
  const TStatus read = option.Read(TProfileFile(optionFile.string()).Read(), 0, 0);
  if (args.empty()) {
    if (!read.IsOk()) return read;
    if (!option.Enabled()) return UsageError(kNoPort);
    // A status port on every address is asked on this machine's loopback.
    target->Host = option.Address == 0 ? "127.0.0.1" : IPv4AddressText(option.Address);
    target->Port = option.Port;
    return TStatus::Ok();
  }
  const std::string& given = args[0];
  const size_t colon = given.rfind(':');
  // Without a colon rfind gives npos and the whole argument is the host; "desk:9000" splits into
  // "desk" and 9000, and "desk:" fails below on its empty port.
  target->Host = given.substr(0, colon);
  if (colon != std::string::npos) {
    if (!ReadPort(std::string_view(given).substr(colon + 1), &target->Port)) {
      return UsageError(std::string(kBadPort).append(given.substr(colon + 1)));
    }
  } else if (read.IsOk() && option.Enabled()) {
    target->Port = option.Port;
  } else {
    return UsageError(kNoPort);
  }
  // Catches an argument such as ":9000", whose port is good but whose host is empty.
  if (target->Host.empty()) return UsageError(kUsage);
  return TStatus::Ok();
}

int SummarizeHealth(const TStatusTarget& target, long code, const std::string& body,
                    std::ostream& out) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
  const QJsonObject health = document.object();
  const QString status = health.value("status").toString();
  // A desk in trouble may answer 503 and still send its document, so that code is accepted. A body
  // that is not JSON yields an empty object and so an empty status; another web server's page ends
  // here as no answer.
  if ((code != 200 && code != 503) || error.error != QJsonParseError::NoError ||
      (status != "ok" && status != "degraded")) {
    out << "VeskDoorLock " << TargetText(target) << "：" << kNotHealth << code << "）\n";
    return kStatusNoAnswer;
  }
  // Code and document must both say so; a 200 with "degraded" counts as degraded.
  const bool ok = code == 200 && status == "ok";
  out << "VeskDoorLock " << TargetText(target) << "：" << (ok ? kOk : kDegraded) << "\n";
  for (const QJsonValue reason : health.value("reasons").toArray()) {
    out << "  ! " << reason.toString().toStdString() << "\n";
  }
  const QJsonObject parts = health.value("parts").toObject();
  for (const TWord& name : kPartNames) {
    const QJsonObject part = parts.value(QString::fromUtf8(name.Key.data())).toObject();
    // A part that the answer leaves out, or that is not an object, gets no line.
    if (part.isEmpty()) continue;
    out << "  " << name.Text << "："
        << Word(std::begin(kStateWords), std::end(kStateWords),
                part.value("state").toString().toStdString());
    // The age is optional. A listener with state "serving" and age 200 prints as "XML 监听：服务中（3
    // 分钟）".
    if (part.value("age_seconds").isDouble()) {
      out << "（" << AgeText(part.value("age_seconds").toDouble()) << "）";
    }
    out << "\n";
  }
  return ok ? kStatusOk : kStatusDegraded;
}

// Ok means that an HTTP answer arrived, whatever its code; judging a 404 or 503 is left to the
// caller. The answer is appended to *body, so the caller passes an empty string, and *code is set
// only on success.
TStatus FetchStatusPage(const TStatusTarget& target, const std::string& path, long timeoutMs,
                        long* code, std::string* body) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  if (!curl) return TStatus::Error(ENOMEM, "curl_easy_init");
  const std::string url = "http://" + TargetText(target) + path;
  // Starts out empty so that the error branch can tell whether libcurl wrote a detailed message or
  // only the general text for the code is available.
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");  // the desk is asked directly
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body);
  const CURLcode done = curl_easy_perform(curl.get());
  if (done != CURLE_OK) {
    return TStatus::Error(static_cast<int>(done),
                          message[0] != '\0' ? message : curl_easy_strerror(done));
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, code);
  return TStatus::Ok();
}

TStatus FetchHealth(const TStatusTarget& target, long timeoutMs, long* code, std::string* body) {
  return FetchStatusPage(target, "/health", timeoutMs, code, body);
}

// A wrong command line or an unusable option goes to `err`; a desk that does not answer is a
// finding of the check and goes to `out`, like the health itself.
int RunStatusTool(const std::vector<std::string>& args, const std::filesystem::path& folder,
                  std::ostream& out, std::ostream& err) {
  TStatusTarget target;
  if (const TStatus read = ReadStatusTarget(args, folder / "Option.ini", &target); !read.IsOk()) {
    err << "vesk-status: " << read.Message() << "\n";
    return kStatusUsage;
  }
  long code = 0;
  std::string body;
  if (const TStatus fetched = FetchHealth(target, kTimeoutMs, &code, &body); !fetched.IsOk()) {
    out << "VeskDoorLock " << TargetText(target) << "：" << kNoAnswer << fetched.Message() << "\n";
    return kStatusNoAnswer;
  }
  return SummarizeHealth(target, code, body, out);
}
