#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "common/testing/UnprivilegedUnit.h"
#include "shell/InstanceLockUnit.h"

namespace {

using TLockState = TInstanceLock::TState;

TEST(InstanceLockTest, OneHolderPerFolderUntilItIsReleased) {
  TTempDir app;
  TTempDir other;
  {
    const TInstanceLock first(app.Path());
    ASSERT_EQ(first.State(), TLockState::kHeld) << first.Error().Message();
    EXPECT_EQ(first.FileName(), app / "VeskDoorLock.lock");
    // A second open description of the same file is refused, even in this process.
    const TInstanceLock second(app.Path());
    EXPECT_EQ(second.State(), TLockState::kInUse);
    EXPECT_TRUE(second.Error().IsOk());
    // Another folder is another installation.
    EXPECT_EQ(TInstanceLock(other.Path()).State(), TLockState::kHeld);
  }
  // Released with its holder; the file stays, so every later start locks the same file.
  EXPECT_TRUE(std::filesystem::exists(app / "VeskDoorLock.lock"));
  EXPECT_EQ(TInstanceLock(app.Path()).State(), TLockState::kHeld);
}

TEST(InstanceLockTest, AForkedChildHoldingTheLockKeepsOthersOut) {
  TTempDir app;
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    const TInstanceLock held(app.Path());
    const char state = held.State() == TLockState::kHeld ? 'H' : 'x';
    (void)!write(ready[1], &state, 1);
    char c = 0;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'H');
  EXPECT_EQ(TInstanceLock(app.Path()).State(), TLockState::kInUse);
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(TInstanceLock(app.Path()).State(), TLockState::kHeld);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(InstanceLockTest, AFolderWhereNoLockFileCanBeMadeIsReportedNotHeld) {
  TTempDir base;
  const TInstanceLock missing(base / "no-such-folder");
  EXPECT_EQ(missing.State(), TLockState::kUnavailable);
  EXPECT_NE(missing.Error().Message().find("no-such-folder/VeskDoorLock.lock"), std::string::npos)
      << missing.Error().Message();

  // A read-only folder: nothing can be created there, but a lock file that
  // exists (even one without write permission for us) still locks.
  const std::filesystem::path readOnly = base / "read-only";
  const std::filesystem::path withFile = base / "with-file";
  std::filesystem::create_directory(readOnly);
  std::filesystem::create_directory(withFile);
  WriteFileBytes(withFile / "VeskDoorLock.lock", "");
  chmod(base.Path().c_str(), 0755);
  chmod(readOnly.c_str(), 0555);
  chmod(withFile.c_str(), 0555);
  chmod((withFile / "VeskDoorLock.lock").c_str(), 0444);
  EXPECT_EQ(RunUnprivileged([&] {
              return static_cast<int>(TInstanceLock(readOnly).State()) * 10 +
                     static_cast<int>(TInstanceLock(withFile).State());
            }),
            static_cast<int>(TLockState::kUnavailable) * 10 + static_cast<int>(TLockState::kHeld));
  chmod(readOnly.c_str(), 0755);
  chmod(withFile.c_str(), 0755);
}

}  // namespace
