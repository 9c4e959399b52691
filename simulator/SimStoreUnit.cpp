/*
 * Keeps the simulator's state and call counters in two files that several processes share, with a
 * cached copy of the state in memory. A change runs in a fixed order: open the calls file, lock
 * it, bring the cached state up to date, apply the change to a copy, then write back what differs.
 * The state file is replaced by rename, while the calls file is rewritten in place because its
 * lock belongs to that one file.
 */
#include "simulator/SimStoreUnit.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <sys/file.h>

namespace {

constexpr const char* kStateFileName = "veskcom-sim.state";
constexpr const char* kCallsSuffix = ".calls";
constexpr const char* kStateOverride = "VESKCOM_SIM_STATE";
constexpr size_t kMaxStateBytes = 1 << 20;  // a larger file is not a state file

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads by offset, so the long-lived calls descriptor can be read from its start each time. False
// when the text grows past limit; *text then holds a partial read.
bool ReadAll(int fd, std::string* text, size_t limit) {
  text->clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buffer, static_cast<size_t>(n));
    if (text->size() > limit) return false;
  }
}

bool WriteAll(int fd, const std::string& text, off_t offset) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        pwrite(fd, text.data() + done, text.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path SimStatePath(const std::filesystem::path& dir) {
  const char* path = std::getenv(kStateOverride);
  if (path != nullptr && *path != '\0') return path;
  return dir / kStateFileName;
}

// Holds the calls file's flock (when the file could be opened) for its life.
class TSimStore::TLockGuard {
 public:
  // The descriptor is borrowed: the guard locks and unlocks it but does not close it, so callsFd_
  // must stay open while a guard lives.
  explicit TLockGuard(int fd) : fd_(fd) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;  // the lock cannot be had: go on with the in-process mutex alone
      }
    }
  }
  ~TLockGuard() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  int fd_;
};

TSimStore::TSimStore(std::filesystem::path statePath) : statePath_(std::move(statePath)) {}

TSimStore::~TSimStore() {
  CloseFd(&pinFd_);
  CloseFd(&callsFd_);
}

std::filesystem::path TSimStore::CallsPath() const {
  return std::filesystem::path(statePath_.string() + kCallsSuffix);
}

const TSimState& TSimStore::Current() {
  Refresh();
  return state_;
}

void TSimStore::Refresh() {
  struct stat st {};
  if (stat(statePath_.c_str(), &st) != 0) {
    // With cached_ false a missing file changes nothing: that is how a state that could not be
    // written lives on in memory.
    if (errno == ENOENT && cached_) {  // removed (reset): the fresh state
      state_ = TSimState{};
      cached_ = false;
      CloseFd(&pinFd_);
    }
    return;
  }
  if (cached_ && SameFile(st, cachedStat_)) return;
  const int fd = open(statePath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  struct stat opened {};
  // Describes the file actually opened, since it may have been replaced after the stat above. It
  // is taken before the read, so that an edit made during the read can still be noticed at the
  // next call.
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !ReadAll(fd, &text, kMaxStateBytes)) {
    close(fd);
    return;
  }
  state_ = ParseSimState(text);
  CloseFd(&pinFd_);
  pinFd_ = fd;
  cachedStat_ = opened;
  cached_ = true;
}

bool TSimStore::WriteState(const TSimState& state) {
  std::string temp = statePath_.string() + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat written {};
  // mkostemp creates the file with mode 0600; 0644 lets other users' processes read it. The fstat
  // comes last, after the text is in, so the cached size and time match the finished file.
  if (fchmod(fd, 0644) != 0 || !WriteAll(fd, FormatSimState(state), 0) ||
      rename(temp.c_str(), statePath_.c_str()) != 0 || fstat(fd, &written) != 0) {
    unlink(temp.c_str());
    close(fd);
    return false;
  }
  CloseFd(&pinFd_);
  pinFd_ = fd;
  cachedStat_ = written;
  cached_ = true;
  return true;
}

bool TSimStore::OpenCalls() {
  if (callsFd_ >= 0) {
    struct stat st {};
    // A descriptor inherited through fork shares its flock with the parent, and
    // one on a file that was deleted no longer meets the other processes.
    if (callsPid_ == getpid() && fstat(callsFd_, &st) == 0 && st.st_nlink > 0) return true;
    CloseFd(&callsFd_);
  }
  callsFd_ = open(CallsPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  callsPid_ = getpid();
  return callsFd_ >= 0;
}

TSimCounts TSimStore::ReadCountsLocked() const {
  if (callsFd_ < 0) return memoryCounts_;
  std::string text;
  if (!ReadAll(callsFd_, &text, kMaxStateBytes)) return TSimCounts{};
  return ParseSimCounts(text);
}

bool TSimStore::WriteCountsLocked(const TSimCounts& counts) {
  memoryCounts_ = counts;
  if (callsFd_ < 0) return false;
  const std::string text = FormatSimCounts(counts);
  // The cut is needed because "overlaps=0" is shorter than "overlaps=12", and the old tail would
  // otherwise stay behind.
  return WriteAll(callsFd_, text, 0) && ftruncate(callsFd_, static_cast<off_t>(text.size())) == 0;
}

bool TSimStore::Update(const std::function<void(TSimState&)>& change, const TSimCounts& delta) {
  bool ok = OpenCalls();
  TLockGuard lock(callsFd_);
  // Must follow the lock: otherwise another process could replace the file between this read and
  // the write, and its change would be lost.
  Refresh();
  TSimState next = state_;
  change(next);
  if (!(next == state_)) {
    // When the file cannot be written the change still holds in this process:
    // the file looks unchanged, so it is not read over the new state.
    ok = WriteState(next) && ok;
    state_ = std::move(next);
  }
  if (!(delta == TSimCounts{})) {
    TSimCounts counts = ReadCountsLocked();
    for (size_t f = 0; f < counts.Calls.size(); ++f) counts.Calls[f] += delta.Calls[f];
    counts.Overlaps += delta.Overlaps;
    // The call stands left of && so that it runs even when ok is already false.
    ok = WriteCountsLocked(counts) && ok;
  }
  return ok;
}

TSimCounts TSimStore::Counts() {
  static_cast<void>(OpenCalls());
  // Reading needs the lock too, as another process may be half way through rewriting the file in
  // place.
  TLockGuard lock(callsFd_);
  return ReadCountsLocked();
}

bool TSimStore::Reset() {
  bool ok = OpenCalls();
  TLockGuard lock(callsFd_);
  // A state file that is already gone counts as removed. The calls file stays and is zeroed, so
  // processes that hold it open still meet on the same lock.
  if (unlink(statePath_.c_str()) != 0 && errno != ENOENT) ok = false;
  state_ = TSimState{};
  cached_ = false;
  CloseFd(&pinFd_);
  return WriteCountsLocked(TSimCounts{}) && ok;
}
