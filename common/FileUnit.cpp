/*
 * Reads whole files, replaces them by way of a temporary file and a rename, and locks folders
 * between processes. Both public replace functions go through ReplaceFile and hand it two
 * callbacks: one fills the temporary file, the other rewrites the target in place when no
 * temporary file can stand in for it. Owner, mode, content, fsync and close all come before the
 * rename, so the target's name only ever moves to a finished file. Nothing here takes TFolderLock
 * itself; a caller holds it around its own read and replace.
 */
#include "common/FileUnit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

namespace {

// An owned file descriptor.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own error (write-back errors show up here).
  int Close() {
    // The descriptor is forgotten even when close fails: Linux has released the number by then,
    // and a second close from the destructor could hit a file another thread has just opened.
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Taken from /proc because umask() can only report the mask by changing it, which would affect
// files other threads create meanwhile. It is read once, so a later change of the mask goes
// unnoticed; 022 stands in when the line is not found.
mode_t ProcessUmask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Umask:", 0) == 0) {
        return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      }
    }
    return static_cast<mode_t>(022);
  }();
  return mask;
}

// A write may take only part of the buffer, so the loop goes on from where it stopped. On false,
// errno is still that of the failed write, and callers report it.
bool WriteAll(int fd, const std::string& content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

TStatus RewriteInPlace(const std::filesystem::path& target, const std::string& content) {
  TFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.Get() < 0) return PosixError("open " + target.string(), errno);
  // Opened without O_TRUNC, the file is cut only after the new bytes are in. With 10 old bytes and
  // 4 new ones, the write covers the first 4 and ftruncate drops the other 6.
  if (!WriteAll(fd.Get(), content) ||
      ::ftruncate(fd.Get(), static_cast<off_t>(content.size())) != 0 || ::fsync(fd.Get()) != 0) {
    return PosixError("write " + target.string(), errno);
  }
  if (fd.Close() != 0) return PosixError("close " + target.string(), errno);
  return TStatus::Ok();
}

// Fills a temporary file and renames it over the target. `fill` writes the
// temporary file (open as `fd`, named `tempName`); `inPlace` rewrites the
// target when no temporary file can take its place. See ReplaceFileDurably.
// The file a symbolic link names (the link stays a link), or `path` itself.
std::filesystem::path LinkTarget(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  const auto resolved = std::filesystem::canonical(path, ec);
  return ec ? path : resolved;
}

// A rename is durable once the folder's entry is on disk; best effort.
void SyncFolder(const std::filesystem::path& folder) {
  TFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) (void)::fsync(dir.Get());
}

TStatus ReplaceFile(const std::filesystem::path& path,
                    const std::function<TStatus(int fd, const std::string& tempName,
                                                const std::filesystem::path& target)>& fill,
                    const std::function<TStatus(const std::filesystem::path& target)>& inPlace) {
  // Renaming over a link would replace the link itself, so all later steps work on the file it
  // names.
  const std::filesystem::path target = LinkTarget(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && !IsWritableFile(target, old)) return PosixError("write " + target.string(), EACCES);
  std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent. The temporary file must be in the target's own folder
  // because rename cannot cross file systems.
  if (folder.empty()) folder = ".";

  std::string tempLeaf = target.filename().string();
  tempLeaf.insert(0, 1, '.');
  tempLeaf += ".XXXXXX";
  std::string tempName = (folder / tempLeaf).string();
  // For "data/a.ini" the template is "data/.a.ini.XXXXXX"; mkstemp writes the real name into
  // tempName's own buffer, which the later unlink and rename rely on.
  TFd fd(::mkstemp(tempName.data()));
  if (fd.Get() < 0) {
    if (exists) return inPlace(target);
    return PosixError("create " + target.string(), errno);
  }
  // The error number comes in as an argument, so it is fixed before close and unlink can overwrite
  // errno.
  auto fail = [&](const std::string& what, int err) {
    fd.Reset();
    ::unlink(tempName.c_str());
    return PosixError(what + " " + target.string(), err);
  };
  if (exists) {
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
      // We may write the file but not give a new one its owner: keep the inode.
      fd.Reset();
      ::unlink(tempName.c_str());
      return inPlace(target);
    }
    // The mode is set after the owner because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  } else if (::fchmod(fd.Get(), 0666 & ~ProcessUmask()) != 0) {
    // mkstemp creates the file as 0600, so a new file needs its usual mode given: with a umask of
    // 022, 0666 becomes 0644.
    return fail("chmod", errno);
  }
  if (TStatus status = fill(fd.Get(), tempName, target); !status.IsOk()) {
    fd.Reset();
    ::unlink(tempName.c_str());
    return status;
  }
  // fsync through our descriptor reaches what was written by name too: both
  // are the one inode.
  if (::fsync(fd.Get()) != 0) return fail("fsync", errno);
  if (fd.Close() != 0) {
    const int err = errno;
    ::unlink(tempName.c_str());
    return PosixError("close " + target.string(), err);
  }
  if (::rename(tempName.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tempName.c_str());
    return PosixError("rename " + target.string(), err);
  }
  SyncFolder(folder);
  return TStatus::Ok();
}

}  // namespace

bool IsWritableFile(const std::filesystem::path& path, const struct stat& st) {
  return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

TStatus ReadWholeFile(const std::filesystem::path& path, std::string* content) {
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return PosixError("open " + path.string(), errno);
  // Gathered aside, so *content keeps its old value when a read fails halfway.
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("read " + path.string(), errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  *content = std::move(data);
  return TStatus::Ok();
}

TStatus ReplaceFileDurably(const std::filesystem::path& path, const std::string& content) {
  return ReplaceFile(
      path,
      [&content](int fd, const std::string&, const std::filesystem::path& target) {
        if (!WriteAll(fd, content)) return PosixError("write " + target.string(), errno);
        return TStatus::Ok();
      },
      [&content](const std::filesystem::path& target) { return RewriteInPlace(target, content); });
}

TStatus ReplaceFileDurablyWith(const std::filesystem::path& path, const TFileWriter& write) {
  return ReplaceFile(
      path,
      [&write](int, const std::string& tempName, const std::filesystem::path&) {
        return write(tempName);
      },
      [&write](const std::filesystem::path& target) {
        // The content is made aside, in the system's temporary folder, and
        // copied over the target only once it is whole.
        std::error_code ec;
        std::filesystem::path aside = std::filesystem::temp_directory_path(ec);
        if (ec) aside = "/tmp";
        std::string asideName = (aside / ".vesk-replace.XXXXXX").string();
        TFd fd(::mkstemp(asideName.data()));
        if (fd.Get() < 0) return PosixError("create " + target.string(), errno);
        // Only the unique name is needed from here on, as the writer and ReadWholeFile each open
        // the file by name.
        fd.Reset();
        std::string content;
        TStatus status = write(asideName);
        if (status.IsOk()) status = ReadWholeFile(asideName, &content);
        ::unlink(asideName.c_str());
        if (!status.IsOk()) return status;
        return RewriteInPlace(target, content);
      });
}

TFolderLock::TFolderLock(const std::filesystem::path& folder) {
  const std::filesystem::path f = folder.empty() ? std::filesystem::path(".") : folder;
  fd_ = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  // Waits until any other holder lets go; a signal that interrupts the wait only starts it again.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

TFolderLock::~TFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}
