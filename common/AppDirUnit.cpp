/*
 * Finds the program's own folder and loosens the umask for a group-shared one.
 */
#include "common/AppDirUnit.h"

#include <system_error>

#include <sys/stat.h>

std::filesystem::path ApplicationDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

void ShareNewFilesWithFolderGroup(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_ISGID) == 0) return;
  // The umask can be read only by setting it, so it passes through 0; then 027 ends as 007.
  const mode_t current = ::umask(0);
  ::umask(current & ~static_cast<mode_t>(S_IRWXG));
}
