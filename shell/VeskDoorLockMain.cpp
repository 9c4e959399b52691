// VeskDoorLock: the door-lock interface server. Builds the process-wide objects
// in their fixed order, runs the main window until it closes, and takes them
// down in the reverse order.
#include <QApplication>
#include <QString>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

#include <sys/resource.h>

#include "access/AccessOptionUnit.h"
#include "access/AccessPolicyUnit.h"
#include "access/StatusPortOptionUnit.h"
#include "cardjobs/CardJobObserverUnit.h"
#include "common/AppDirUnit.h"
#include "common/ClockUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "fiaslink/FiasRecordListenerUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "gui/MessageBoxUnit.h"
#include "monitor/DeskStateUnit.h"
#include "monitor/ServiceSupervisorUnit.h"
#include "monitor/StatusMetricsUnit.h"
#include "monitor/StatusPortUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/StoreStepObserverUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/ApplicationTitleUnit.h"
#include "shell/EncoderPortSamplerUnit.h"
#include "shell/HeadlessNoiseFilterUnit.h"
#include "shell/InstanceLockUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/SignalPipeUnit.h"

namespace {

constexpr const char* kNoPassword =
    "管理员密码未设置：请运行程序目录中的 vesk-set-password 设置初始密码，无需重启即生效";
constexpr const char* kClosePortTimeout = "关闭串口超时：编码器仍被未结束的连接线程占用";
constexpr auto kClosePortBound = std::chrono::seconds(5);
constexpr const char* kAlreadyRunning = "另一个 VeskDoorLock 已在此目录运行，本次启动已取消";
constexpr const char* kRoutesOnly =
    "KeyCoders.csv 中没有 local 行：本机没有编码器，只转发钥匙记录，不打开串口";
constexpr const char* kInstanceLockUnavailable =
    "无法锁定实例锁文件，未能排除同一目录中的第二个 VeskDoorLock：";
// Exit status of a start refused because another instance serves the folder;
// the service unit does not restart on it.
constexpr int kExitAlreadyRunning = 3;
// Exit status of a start refused because an access setting does not read; the
// service unit does not restart on it either (a typo is no reason to retry).
constexpr int kExitBadSetting = 4;
// The version the status port's build information shows.
constexpr const char* kStatusVersion = VESK_VERSION;
// How often the encoder port's state is sampled for the status port.
constexpr auto kPortSampleInterval = std::chrono::seconds(1);

void LogLine(const std::string& line) {
  if (LogFile != nullptr) LogFile->WriteLine(line);
}

// ClosePort waits for the device lock. When a connection thread was left
// behind inside an encoder call, that wait could last for ever: it is then
// bounded, and the process ends anyway.
void ClosePortBounded(TBaseDoorlock* device, bool threadsLeftBehind) {
  if (!threadsLeftBehind) {
    device->ClosePort();
    return;
  }
  std::packaged_task<bool()> task([device] { return device->ClosePort(); });
  std::future<bool> done = task.get_future();
  std::thread closer(std::move(task));
  if (done.wait_for(kClosePortBound) == std::future_status::ready) {
    closer.join();
  } else {
    LogLine(kClosePortTimeout);
    closer.detach();  // the process ends right after; _exit does not wait for it
  }
}

// True when a person could see and answer a window: not on the offscreen (or
// minimal) platform, as under the service manager.
bool HasRealDisplay() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

// Where nobody can press OK, a box's text goes to the day's log (once the log
// is open) and to standard error, and the step that raised it goes on.
void WriteMessageInsteadOfBox(const QString& text) {
  const std::string line = text.toStdString();
  LogLine(line);
  std::fprintf(stderr, "VeskDoorLock: %s\n", line.c_str());
}

// A second server on this folder: said in the day's log, on stderr and, where
// someone can see it, in a box; nothing else has been opened yet.
int RefuseSecondInstance(const TInstanceLock& lock) {
  LogLine(kAlreadyRunning);
  std::fprintf(stderr, "VeskDoorLock: %s (%s)\n", kAlreadyRunning, lock.FileName().c_str());
  ShowLoggedMessage(nullptr, QString::fromUtf8(kApplicationTitle),
                    QString::fromUtf8(kAlreadyRunning), TMessageIcon::kWarning);
  return kExitAlreadyRunning;
}

// An access setting that does not read: said in the day's log, on stderr
// and, where someone can see it, in a box. Serving anyone instead of the
// peers the installer meant is worse than not serving at all.
int RefuseBadSetting(const TStatus& read) {
  LogLine(read.Message());
  std::fprintf(stderr, "VeskDoorLock: %s\n", read.Message().c_str());
  ShowLoggedMessage(nullptr, QString::fromUtf8(kApplicationTitle),
                    QString::fromStdString(read.Message()), TMessageIcon::kCritical);
  return kExitBadSetting;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);  // on failure the old limit stays in force
  }
}

// Steps 2 to 4: the encoder options, the system options and the day's log.
void LoadOptionsAndLog(const std::filesystem::path& folder, const std::string& optionFile) {
  Option = new TOption(optionFile);  // process-wide; never freed (see the end)
  Option->Load();
  SystemOptions = new TSysOption(optionFile);
  SystemOptions->Load();
  LogFile = new TLogFile(DailyLogFileName(folder, ProcessClock().Now()), SystemOptions);
}

// One server per folder: the exit status of a refused start, or nullopt to go on.
std::optional<int> CheckInstance(const TInstanceLock& instanceLock) {
  if (instanceLock.State() == TInstanceLock::TState::kInUse) {
    return RefuseSecondInstance(instanceLock);
  }
  if (instanceLock.State() == TInstanceLock::TState::kUnavailable) {
    LogLine(kInstanceLockUnavailable + instanceLock.Error().Message());
    std::fprintf(stderr, "VeskDoorLock: %s%s\n", kInstanceLockUnavailable,
                 instanceLock.Error().Message().c_str());
  }
  return std::nullopt;
}

// Who may reach the listeners and the status port, and the FIAS link's
// settings. Read before the store, the encoder port or a listener is opened,
// so a start with a bad access value touches nothing: that value is returned.
// A FIAS value that does not read keeps the link off (one line says which)
// and leaves everything else as it is.
TStatus ReadSettings(const std::filesystem::path& folder, const std::string& optionFile,
                     TStatusPortOption* statusPort) {
  TAccessOption access;
  if (const TStatus read = access.Load(optionFile); !read.IsOk()) return read;
  AccessPolicy = std::make_shared<TAccessPolicy>(access, [](std::string_view line) {
    if (LogFile != nullptr) LogFile->WriteLine(line);
  });
  if (!SystemOptions->HasPassword()) LogLine(kNoPassword);
  TFiasLinkOption fias;
  if (const TStatus read = fias.Load(folder, SystemOptions->DoorlockPortNo); !read.IsOk()) {
    LogLine(read.Message());
  } else if (fias.Configured) {
    FiasLinkOption = std::make_shared<const TFiasLinkOption>(std::move(fias));
  }
  const uint16_t fiasListenPort =
      FiasLinkOption != nullptr && FiasLinkOption->Mode == TFiasLinkMode::kListen
          ? FiasLinkOption->Port
          : 0;
  return statusPort->Read(TProfileFile(optionFile).Read(), SystemOptions->DoorlockPortNo,
                          fiasListenPort);
}

// Step 6: the encoder, its port opened (the device logs the outcome; start-up
// goes on). A routing desk whose key-coder table has no local row has no
// encoder: no device (null), so the XML jobs answer as without one.
TVeskDoorLock* OpenDevice() {
  if (FiasLinkOption != nullptr && !FiasLinkOption->HasOwnEncoder()) {
    LogLine(kRoutesOnly);
    return nullptr;
  }
  auto* device = new TVeskDoorLock(*Option, *LogFile);  // never freed (see the end)
  try {
    (void)device->OpenPort();
  } catch (const std::exception& e) {
    LogLine(e.what());
  }
  return device;
}

// SIGTERM and SIGINT close the main window as its close button would, once
// the service manager has been told that the stop began.
void CloseOnSignal(TSignalPipe& signalPipe, TServiceSupervisor& supervisor) {
  QObject::connect(&signalPipe, &TSignalPipe::CloseRequested, [&supervisor] {
    supervisor.BeginStop();
    if (MainForm != nullptr) MainForm->CloseBySignal();
  });
}

// The desk state and the metrics, told of every card job, store step and FIAS
// record. Never freed: a connection thread left behind may still report.
TStatusMetrics* StartDeskState() {
  DeskState = new TDeskState;
  auto* metrics = new TStatusMetrics(DeskState, kStatusVersion);
  SetCardJobObserver(metrics);
  SetStoreStepObserver(metrics);
  SetFiasRecordListener(DeskState);
  return metrics;
}

// The status port, when Option.ini names one (null otherwise, or when it
// could not start: its line is logged and the desk serves on without it).
// A routing desk's key coders reach it through the desk state.
std::unique_ptr<TStatusPort> StartStatusPort(const TStatusPortOption& option,
                                             TStatusMetrics* metrics, TDateTime started) {
  if (!option.Enabled()) return nullptr;
  auto port = std::make_unique<TStatusPort>(
      option,
      TStatusPortSources{
          .Desk = DeskState,
          .Metrics = metrics,
          .Access = AccessPolicy,
          .Started = started,
          .HasEncoder = FiasLinkOption == nullptr || FiasLinkOption->HasOwnEncoder(),
          .FiasConfigured = FiasLinkOption != nullptr,
          .KeepAliveMinutes = FiasLinkOption != nullptr ? FiasLinkOption->KeepAliveMinutes : 0});
  if (const TStatus serving = port->Start(); !serving.IsOk()) {
    LogLine(serving.Message());
    return nullptr;
  }
  return port;
}

// Runs the main window until it closes, then closes the encoder port (not
// when the interface itself failed: that is logged).
void RunAndClosePort(QApplication& application, TVeskDoorLock* device) {
  bool interfaceRan = true;
  int threadsLeftBehind = 0;
  try {
    threadsLeftBehind = RunInterface(application, device);
  } catch (const std::exception& e) {
    interfaceRan = false;
    LogLine(e.what());
  }
  if (!interfaceRan || device == nullptr) return;
  try {
    ClosePortBounded(device, threadsLeftBehind > 0);
  } catch (const std::exception& e) {
    LogLine(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A PMS that disconnects while its response is written must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Each PMS connection holds a socket for its whole life and there is no
  // limit on connections: the usual soft limit of 1024 open files would stop
  // accepting long before memory runs short, so take what the hard limit allows.
  RaiseOpenFileLimit();
  const TDateTime started = ProcessClock().Now();

  // 1. Platform libraries. Qt's two warnings of every start without a display
  // are kept out of the service's journal; every other message stays.
  InstallHeadlessNoiseFilter();
  QApplication application(argc, argv);
  TSignalPipe signalPipe;
  // Without a display no box may wait for a click: start-up must reach its end.
  if (!HasRealDisplay()) {
    SetMessageSink([](const QString&, const QString& text) { WriteMessageInsteadOfBox(text); });
  }

  const std::filesystem::path folder = ApplicationDirectory();
  ShareNewFilesWithFolderGroup(folder);
  const std::string optionFile = (folder / "Option.ini").string();
  // 2. Encoder options. 3. System options. 4. Log file for the day of the start.
  LoadOptionsAndLog(folder, optionFile);

  // One server per folder, held until the process ends. Refused before the
  // port, the store or the listener is touched, so the running one is undisturbed.
  const TInstanceLock instanceLock(folder);
  if (const std::optional<int> refused = CheckInstance(instanceLock)) return *refused;
  TStatusPortOption statusOption;
  if (const TStatus read = ReadSettings(folder, optionFile, &statusOption); !read.IsOk()) {
    return RefuseBadSetting(read);
  }

  // 5. Record store (an error is logged and start-up goes on).
  TStatusMetrics* metrics = StartDeskState();
  StartRecordStore(folder, LogFile);
  // 6. Program body.
  TVeskDoorLock* device = OpenDevice();

  // The encoder port's state, for the service manager and the status port.
  TEncoderPortSampler portSampler(device, DeskState);
  // What the service manager is told (nothing without NOTIFY_SOCKET).
  TServiceSupervisor supervisor(DeskState, [&portSampler] { return portSampler.Sample(); });
  // READY=1 on the loop's first turn, once the main window has started the
  // listeners (or logged why one did not start).
  QTimer::singleShot(0, &supervisor, &TServiceSupervisor::Ready);
  CloseOnSignal(signalPipe, supervisor);
  std::unique_ptr<TStatusPort> statusPort =
      StartStatusPort(statusOption, metrics, started);
  if (statusPort != nullptr) portSampler.Start(kPortSampleInterval);

  RunAndClosePort(application, device);
  // The device, the options and the log are released by ending the process:
  // a connection thread left behind may still hold them, so they are never
  // freed under it. The status port stops first; the record store is closed
  // for good.
  statusPort.reset();
  ShutdownRecordStore();
  std::fflush(nullptr);
  _exit(0);
}
