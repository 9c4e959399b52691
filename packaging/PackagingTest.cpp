// The packaging files as the machine's own tools read them: the systemd unit
// (systemd-analyze verify, and its offline sandbox score) and the desktop
// entries (desktop-file-validate) with their icons. Installing the packages
// themselves is scripts/package-test, which changes the machine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"

namespace {

namespace fs = std::filesystem;

const fs::path kPackagingDir = VESK_PACKAGING_DIR;

// Runs a shell command; returns its exit status and everything it printed.
int RunCommand(const std::string& command, std::string* output) {
  TTempDir dir;
  const std::string cmd = command + " >" + (dir / "out").string() + " 2>&1 </dev/null";
  const int status = std::system(cmd.c_str());
  *output = ReadFileBytes(dir / "out");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ServiceUnitTest : public testing::Test {
 protected:
  void SetUp() override {
    unit_ = ReadFileBytes(kPackagingDir / "vesk-doorlock.service");
    ASSERT_FALSE(unit_.empty());
    // The verifier wants the program in place: a copy of the built one stands
    // in for /opt/vesk-doorlock.
    const char* bin = std::getenv("VESK_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directory(dir_ / "app");
    fs::copy_file(fs::path(bin) / "VeskDoorLock", dir_ / "app" / "VeskDoorLock");
  }

  // Writes the unit with its folder moved to the test's and returns its path.
  fs::path Placed(const std::string& unit) {
    const fs::path file = dir_ / "vesk-doorlock.service";
    WriteFileBytes(file, Replaced(unit, "/opt/vesk-doorlock", (dir_ / "app").string()));
    return file;
  }

  TTempDir dir_;
  std::string unit_;
};

TEST_F(ServiceUnitTest, VerifiesWithoutAWordAndATypoWouldBeCaught) {
  std::string output;
  EXPECT_EQ(RunCommand("systemd-analyze verify " + Placed(unit_).string(), &output), 0) << output;
  EXPECT_EQ(output, "");
  // The same check on a misspelt setting, so a silent verifier cannot pass.
  const std::string typo = Replaced(unit_, "ProtectSystem=strict", "ProtectSytem=strict");
  RunCommand("systemd-analyze verify " + Placed(typo).string(), &output);
  EXPECT_NE(output.find("ProtectSytem"), std::string::npos) << output;
}

TEST_F(ServiceUnitTest, RunsTheInstalledServerAsItsUserInASandbox) {
  // What the package, the program and the unit must agree on.
  for (const char* line :
       {"\nUser=vesk\n", "\nGroup=vesk\n", "\nExecStart=/opt/vesk-doorlock/VeskDoorLock\n",
        "\nEnvironment=QT_QPA_PLATFORM=offscreen\n", "\nReadWritePaths=/opt/vesk-doorlock\n",
        "\nKillSignal=SIGTERM\n", "\nRestart=on-failure\n",
        // The program's statuses for a start refused because another instance
        // runs (3) or because an access setting does not read (4).
        "\nRestartPreventExitStatus=3 4\n", "\nSupplementaryGroups=dialout\n",
        // The program notifies (READY, STATUS, WATCHDOG, STOPPING) from its
        // main process only, and pings well within the watchdog's 30 s.
        "\nType=notify\n", "\nNotifyAccess=main\n", "\nWatchdogSec=30\n"}) {
    EXPECT_NE(unit_.find(line), std::string::npos) << line;
  }
  std::string output;
  ASSERT_EQ(
      RunCommand("systemd-analyze security --offline=true " + Placed(unit_).string(), &output), 0)
      << output;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(output, m, std::regex("Overall exposure level for [^:]*: ([0-9.]+)")))
      << output;
  // 10 is no sandbox at all; below 2 systemd rates it OK.
  EXPECT_LT(std::stod(m[1]), 2.0) << output;
}

TEST(DesktopEntryTest, EachProgramHasAValidEntryWithItsOwnIcon) {
  const std::set<std::string> programs = {"VeskDoorLock", "EncoderBench", "vesk-set-password",
                                          "vesk-pms-check"};
  std::set<std::string> launched;
  std::set<std::string> icons;
  for (const auto& e : fs::directory_iterator(kPackagingDir / "desktop")) {
    SCOPED_TRACE(e.path().filename().string());
    std::string output;
    EXPECT_EQ(RunCommand("desktop-file-validate " + e.path().string(), &output), 0) << output;
    EXPECT_EQ(output, "");
    const std::string entry = ReadFileBytes(e.path());
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(entry, m, std::regex("\nExec=[^\n]*/opt/vesk-doorlock/([-A-Za-z]+)")));
    EXPECT_EQ(programs.count(m[1]), 1u) << m[1];
    launched.insert(m[1]);
    ASSERT_TRUE(std::regex_search(entry, m, std::regex("\nIcon=([-a-z]+)\n")));
    icons.insert(m[1]);
    const std::string svg = ReadFileBytes(kPackagingDir / "icons" / (m[1].str() + ".svg"));
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos) << m[1];
    EXPECT_NE(svg.find("</svg>"), std::string::npos) << m[1];
  }
  EXPECT_EQ(launched, programs);
  EXPECT_EQ(icons.size(), programs.size());
}

}  // namespace
