#include "common/AppDirUnit.h"

#include <system_error>

std::filesystem::path ApplicationDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}
