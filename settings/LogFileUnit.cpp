#include "settings/LogFileUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "settings/SysOptionUnit.h"

TLogFile* LogFile = nullptr;

TLogFile::TLogFile(std::filesystem::path fileName, const TSysOption* options)
    : FileName(std::move(fileName)), options_(options), root_(::geteuid() == 0) {}

void TLogFile::WriteLine(std::string_view text) const {
  if (options_ != nullptr && !options_->WriteLog) return;
  // Converted outside the lock; only the stamp and the write happen under it.
  const std::string textGbk = Utf8ToGbk(text);
  std::scoped_lock lock(mu_);
  std::string entry = DateTimeToText(ProcessClock().Now());
  entry.reserve(entry.size() + textGbk.size() + 3);
  entry += ' ';
  entry += textGbk;
  entry += "\r\n";
  const int fd = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // The open itself checked the right to write of anyone but root; for root a
  // file with no write bit at all is read-only as well.
  struct stat st {};
  if (root_ && (::fstat(fd, &st) != 0 || (st.st_mode & 0222) == 0)) {
    ::close(fd);  // a read-only log loses the entry, root or not
    return;
  }
  // One write of the whole entry: O_APPEND places it after anything another
  // process appended meanwhile.
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

std::filesystem::path DailyLogFileName(const std::filesystem::path& folder, TDateTime day) {
  return folder / (FormatDateTime("yyyymmdd", day) + ".LOG");
}
