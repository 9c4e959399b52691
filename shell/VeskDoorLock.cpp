// VeskDoorLock: the door-lock interface server. Builds the process-wide objects
// in their fixed order, runs the main window until it closes, and takes them
// down in the reverse order.
#include <QApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "common/AppDirUnit.h"
#include "common/ClockUnit.h"
#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/SignalPipeUnit.h"

namespace {

constexpr const char* kNoPassword =
    "管理员密码未设置：请运行程序目录中的 vesk-set-password 设置初始密码";
constexpr const char* kClosePortTimeout = "关闭串口超时：编码器仍被未结束的连接线程占用";
constexpr auto kClosePortBound = std::chrono::seconds(5);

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

}  // namespace

int main(int argc, char** argv) {
  // A PMS that disconnects while its response is written must not kill us.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. Platform libraries.
  QApplication application(argc, argv);
  TSignalPipe signalPipe;

  const std::filesystem::path folder = ApplicationDirectory();
  const std::string optionFile = (folder / "Option.ini").string();

  // 2. Encoder options. 3. System options.
  Option = new TOption(optionFile);  // process-wide; never freed (see the end)
  Option->Load();
  SystemOptions = new TSysOption(optionFile);
  SystemOptions->Load();

  // 4. Log file for the day of the start.
  LogFile = new TLogFile(DailyLogFileName(folder, ProcessClock().Now()), SystemOptions);
  if (!SystemOptions->HasPassword()) LogLine(kNoPassword);

  // 5. Record store (an error is logged and start-up goes on).
  StartRecordStore(folder, LogFile);

  // 6. Program body.
  auto* device = new TVeskDoorLock(*Option, *LogFile);
  try {
    (void)device->OpenPort();  // the device logs the outcome; start-up goes on
  } catch (const std::exception& e) {
    LogLine(e.what());
  }

  QObject::connect(&signalPipe, &TSignalPipe::CloseRequested, [] {
    if (MainForm != nullptr) MainForm->CloseBySignal();
  });

  bool interfaceRan = true;
  int threadsLeftBehind = 0;
  try {
    threadsLeftBehind = RunInterface(application, device);
  } catch (const std::exception& e) {
    interfaceRan = false;
    LogLine(e.what());
  }
  if (interfaceRan) {
    try {
      ClosePortBounded(device, threadsLeftBehind > 0);
    } catch (const std::exception& e) {
      LogLine(e.what());
    }
  }
  // The device, the options and the log are released by ending the process:
  // a connection thread left behind may still hold them, so they are never
  // freed under it. The record store is closed for good first.
  ShutdownRecordStore();
  std::fflush(nullptr);
  _exit(0);
}
