#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/StatusUnit.h"

// Whole-file reads and crash-safe whole-file replacement. Thread-safe (no state).

struct stat;

// True when this process may write the file. A file with no write permission
// bit at all is read-only for everyone, root included, as a read-only file is
// on the desk machines; otherwise the kernel's access check decides.
bool IsWritableFile(const std::filesystem::path& path, const struct stat& st);

// Reads the whole file into *content. A missing file is a failure with ENOENT.
[[nodiscard]] TStatus ReadWholeFile(const std::filesystem::path& path, std::string* content);

// Replaces the file at `path` (following a symlink to its target) with `content`
// so that a crash or power cut leaves either the old or the new file:
//   temporary file made with mkstemp in the target's folder, given the old file's
//   mode and owner (a new file gets 0666 less the umask), written, fsynced,
//   renamed over the target, and the folder fsynced.
// A target that exists but is not writable by this process fails with EACCES
// (rename alone would not notice). When the folder does not let us make the
// temporary file, or the old owner cannot be given to it, but the target itself
// is writable, the target is rewritten in place (written, truncated, fsynced).
// A temporary file that was not renamed is removed.
[[nodiscard]] TStatus ReplaceFileDurably(const std::filesystem::path& path,
                                         const std::string& content);

// Writes a whole file at the path it is given, which exists and is empty.
using TFileWriter = std::function<TStatus(const std::filesystem::path& file)>;

// Replaces the file at `path` as ReplaceFileDurably does, with what `write`
// puts in the temporary file, for content made a part at a time by a writer
// that opens the file by name. When the target is rewritten in place, `write`
// fills a temporary file in the system's temporary folder first, so the target
// is only touched once the content is whole. A failure of `write` is returned
// as it is; the target is left as it was and the temporary file removed.
[[nodiscard]] TStatus ReplaceFileDurablyWith(const std::filesystem::path& path,
                                             const TFileWriter& write);

// An open folder descriptor holding an exclusive flock, released on destruction.
// Serialises read-modify-write updates of files in that folder between
// processes. When the folder cannot be opened or locked the guard holds nothing
// (the update goes on; the in-process lock still serialises this process).
class TFolderLock {
 public:
  explicit TFolderLock(const std::filesystem::path& folder);
  ~TFolderLock();
  TFolderLock(const TFolderLock&) = delete;
  TFolderLock& operator=(const TFolderLock&) = delete;

 private:
  int fd_ = -1;
};
