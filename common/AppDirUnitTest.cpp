// The group-shared application folder: which umask a program ends up with.
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/AppDirUnit.h"
#include "common/testing/TempDirUnit.h"

namespace {

// The umask after ShareNewFilesWithFolderGroup(folder), starting from
// `before`, in a child process so this one keeps its own.
int UmaskAfter(const std::filesystem::path& folder, mode_t before) {
  const pid_t pid = fork();
  if (pid == 0) {
    ::umask(before);
    ShareNewFilesWithFolderGroup(folder);
    _exit(static_cast<int>(::umask(0)));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AppDirTest, ASetgidFolderLetsItsGroupWriteWhatTheProgramsMake) {
  TTempDir dir;
  const std::filesystem::path shared = dir / "shared";
  const std::filesystem::path plain = dir / "plain";
  std::filesystem::create_directory(shared);
  std::filesystem::create_directory(plain);
  ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
  ASSERT_EQ(chmod(plain.c_str(), 0770), 0);
  struct TCase {
    mode_t before;
    int sharedAfter;
    int plainAfter;
  };
  for (const TCase& c :
       {TCase{022, 002, 022}, TCase{077, 007, 077}, TCase{007, 007, 007}, TCase{027, 007, 027}}) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(UmaskAfter(shared, c.before), c.sharedAfter);
    EXPECT_EQ(UmaskAfter(plain, c.before), c.plainAfter);
  }
  EXPECT_EQ(UmaskAfter(dir / "missing", 022), 022);
}

}  // namespace
