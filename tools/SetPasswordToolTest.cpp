// vesk-set-password run as an administrator would: a copy beside a temporary
// Option.ini, fed through a pipe.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "settings/PasswordHashUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

namespace fs = std::filesystem;

// The tool looks for Option.ini in its own folder, so each test runs a copy in a temporary folder
// and never touches a real installation's settings.
class SetPasswordToolTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VESK_BIN_DIR");
    // Stops the setup when the variable is missing, before a path is built from a null pointer.
    ASSERT_NE(bin, nullptr);
    fs::copy_file(fs::path(bin) / "vesk-set-password", dir_ / "vesk-set-password");
  }

  // Runs the tool with `args`, `input` on its standard input; returns the exit
  // status and what it printed on standard output.
  int Run(const std::string& args, const std::string& input, std::string* out = nullptr) {
    const std::string in = (dir_ / "input").string();
    WriteFileBytes(in, input);
    const std::string outFile = (dir_ / "output").string();
    // Standard input is a file and not a terminal, so the tool reads one line without prompting.
    // The shell splits `args` into words; nothing is quoted, so neither the arguments nor the
    // folder's path may hold characters special to the shell.
    const std::string cmd = (dir_ / "vesk-set-password").string() + " " + args + " <" + in + " >" +
                            outFile + " 2>/dev/null";
    const int status = std::system(cmd.c_str());
    if (out != nullptr) *out = ReadFileBytes(outFile);
    // std::system returns a wait status, not the exit code itself; -1 stands for a tool that did
    // not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string StoredPassword() {
    // The default tells a missing key or file from a stored value.
    return TProfileFile(dir_ / "Option.ini").Read().ReadString("SysOption", "Password", "<none>");
  }

  TTempDir dir_;
};

TEST_F(SetPasswordToolTest, PipedPasswordIsStoredHashedAndOtherLinesStay) {
  WriteFileBytes(dir_ / "Option.ini", "; desk 2\r\n[SysOption]\r\nDoorlockPortNo=9000\r\n");
  ASSERT_EQ(Run("", "Front Desk 7\n"), 0);
  const std::string stored = StoredPassword();
  EXPECT_TRUE(IsHashedPassword(stored));
  EXPECT_TRUE(VerifyStoredPassword(stored, "Front Desk 7"));
  // The whole file is compared: the comment, the other key and the CRLF line ends stay, and the
  // new key follows at the end of the section.
  EXPECT_EQ(ReadFileBytes(dir_ / "Option.ini"),
            "; desk 2\r\n[SysOption]\r\nDoorlockPortNo=9000\r\nPassword=" + stored + "\r\n");
  // Reads the file back the way the programs do, through TSysOption.
  TSysOption options((dir_ / "Option.ini").string());
  options.Load();
  EXPECT_TRUE(options.VerifyPassword("Front Desk 7"));
}

TEST_F(SetPasswordToolTest, RandomPasswordOnlyWhenMissing) {
  std::string printed;
  // There is no Option.ini yet, so the password counts as missing and the tool creates the file.
  ASSERT_EQ(Run("--random --if-missing", "", &printed), 0);
  ASSERT_EQ(printed.size(), 13u);  // twelve characters and a line end
  const std::string password = printed.substr(0, 12);
  EXPECT_TRUE(VerifyStoredPassword(StoredPassword(), password));
  const std::string stored = StoredPassword();
  ASSERT_EQ(Run("--random --if-missing", "", &printed), 0);
  EXPECT_EQ(printed, "");  // already set: nothing printed, nothing changed
  EXPECT_EQ(StoredPassword(), stored);
}

TEST_F(SetPasswordToolTest, RefusesWhatThePromptCouldNeverAccept) {
  // Only the line end is stripped from the input, so the blank reaches the check and gives status
  // 1; the wrong options below give 2.
  EXPECT_EQ(Run("", " leading blank\n"), 1);
  EXPECT_EQ(Run("", "trailing blank \n"), 1);
  EXPECT_EQ(Run("--if-missing", "x\n"), 2);
  EXPECT_EQ(Run("--bogus", "x\n"), 2);
  EXPECT_EQ(StoredPassword(), "<none>");
}

TEST_F(SetPasswordToolTest, AReadOnlyOptionFileFailsWithTheFixedMessage) {
  WriteFileBytes(dir_ / "Option.ini", "[SysOption]\r\n");
  fs::permissions(dir_ / "Option.ini", fs::perms::owner_read | fs::perms::group_read);
  const std::string err = (dir_ / "err").string();
  // Run() discards standard error, so this test builds its own command to keep it. The shell
  // reports the status of the pipeline's last command, which is the tool.
  const std::string cmd = "echo x | " + (dir_ / "vesk-set-password").string() + " 2>" + err;
  const int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileBytes(err), "Unable to write to " + (dir_ / "Option.ini").string() + "\n");
  EXPECT_EQ(ReadFileBytes(dir_ / "Option.ini"), "[SysOption]\r\n");
}

}  // namespace
