/*
 * Carries FIAS records over one TCP connection at a time, with blocking calls bounded by time.
 * Bytes read from the socket pass through framer_ into received_, which keeps every record, while
 * taken_ marks how far the callers have consumed it. ReadSome is the one place that reads the
 * socket; Next draws on it, and the typed waits and the handshake build on Next. Connect, or
 * Listen and then Accept, must succeed before records can flow.
 */
#include "tools/FiasPmsUnit.h"

#include <algorithm>
#include <cerrno>

#include "common/ClockUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "net/SocketUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A PMS that reads nothing for this long fails a send.
constexpr std::chrono::seconds kSendBound{10};

// The LS, LA or LE a PMS sends, with the local clock in DA and TI.
TFiasRecord LinkRecord(const char* type) {
  // One clock reading serves both fields, so DA and TI cannot fall on different sides of midnight.
  const TDateTime now = SystemClock().Now();
  TFiasRecord record{type};
  record.Add("DA", FormatFiasDate(now)).Add("TI", FormatFiasTime(now));
  return record;
}

}  // namespace

TFiasPms::TFiasPms(TFiasEncoding encoding) : encoding_(encoding) {}

TFiasPms::~TFiasPms() { Close(); }

// Successful calls set last_ but leave error_ alone, so the text is meaningful only while the last
// outcome is a failure.
TFiasPms::TOutcome TFiasPms::Fail(TOutcome outcome, std::string error) {
  last_ = outcome;
  error_ = std::move(error);
  return outcome;
}

TFiasPms::TOutcome TFiasPms::Connect(const std::string& host, const std::string& port,
                                     milliseconds timeout) {
  Close();
  // The name as given stands in for the peer so that a failed lookup can report it; the resolved
  // address replaces it below.
  peer_ = host + ":" + port;
  std::vector<TNetAddress> addresses;
  if (const TStatus found = ResolveStreamAddresses(host, port, TNetFamily::kIPv4, &addresses);
      !found.IsOk()) {
    return Fail(TOutcome::kFailed, peer_ + ": " + found.Message());
  }
  const TNetAddress& to = addresses.front();
  peer_ = to.Text;
  const TStatus connected =
      ConnectWithin(to.Get(), to.Length, Clock::now() + timeout, nullptr, &fd_);
  // Time-out and refusal are told apart from other failures because FiasPmsExitStatus gives them
  // their own codes, 4 and 3.
  if (connected.Code() == ETIMEDOUT) {
    return Fail(TOutcome::kTimedOut, peer_ + ": no connection within the time");
  }
  if (connected.Code() == ECONNREFUSED) {
    return Fail(TOutcome::kRefused, peer_ + ": connection refused (nothing listens on this port)");
  }
  if (!connected.IsOk()) {
    return Fail(TOutcome::kFailed, peer_ + ": cannot connect: " + connected.Message());
  }
  last_ = TOutcome::kDone;
  return last_;
}

TFiasPms::TOutcome TFiasPms::Listen(const std::string& address, uint16_t port) {
  const TStatus listening = ListenOn(address, port, 4, &listenFd_, &listenPort_);
  if (!listening.IsOk()) {
    return Fail(TOutcome::kFailed,
                address + ":" + std::to_string(port) + ": cannot listen: " + listening.Message());
  }
  last_ = TOutcome::kDone;
  return last_;
}

TFiasPms::TOutcome TFiasPms::Accept(milliseconds timeout) {
  // Drops the old connection before waiting, while listenFd_ stays open, so one Listen serves
  // repeated Accepts.
  Close();
  const TStatus accepted = AcceptWithin(listenFd_.Get(), Clock::now() + timeout, &fd_);
  if (accepted.Code() == ETIMEDOUT) {
    return Fail(TOutcome::kTimedOut, "no desk connected within the time");
  }
  if (!accepted.IsOk()) return Fail(TOutcome::kFailed, accepted.Message());
  peer_ = PeerAddressText(fd_.Get());
  last_ = TOutcome::kDone;
  return last_;
}

TFiasPms::TOutcome TFiasPms::Send(std::string_view data) {
  // Only the framing is added: the 12 bytes of "LS|DA250601|" go out as 14.
  std::string frame(1, TFiasFramer::kStx);
  frame.append(data);
  frame += TFiasFramer::kEtx;
  return SendBytes(frame);
}

TFiasPms::TOutcome TFiasPms::Send(const TFiasRecord& record) {
  return SendBytes(WriteFiasRecord(record, encoding_));
}

TFiasPms::TOutcome TFiasPms::SendBytes(std::string_view bytes) {
  if (!fd_.Valid()) return Fail(TOutcome::kClosed, peer_ + ": not connected");
  // A send has its own bound of kSendBound, apart from any timeout the caller passes to the waits.
  const TStatus sent = SendAllWithin(fd_.Get(), bytes, Clock::now() + kSendBound);
  if (sent.Code() == ETIMEDOUT) {
    return Fail(TOutcome::kTimedOut, peer_ + ": the desk reads nothing");
  }
  if (!sent.IsOk()) {
    // Both codes mean the other side has gone, which callers see as kClosed, the same as an end
    // met while reading.
    const bool closed = sent.Code() == EPIPE || sent.Code() == ECONNRESET;
    return Fail(closed ? TOutcome::kClosed : TOutcome::kFailed, peer_ + ": " + sent.Message());
  }
  last_ = TOutcome::kDone;
  return last_;
}

// True means bytes came, not that a record is complete, so callers loop until they have what they
// need.
bool TFiasPms::ReadSome(Clock::time_point deadline) {
  if (!fd_.Valid()) {
    Fail(TOutcome::kClosed, peer_ + ": not connected");
    return false;
  }
  for (;;) {
    const TStatus ready = WaitReadable(fd_.Get(), deadline);
    if (ready.Code() == ETIMEDOUT) {
      Fail(TOutcome::kTimedOut, peer_ + ": nothing came within the time");
      return false;
    }
    if (!ready.IsOk()) {
      Fail(TOutcome::kFailed, peer_ + ": " + ready.Message());
      return false;
    }
    std::string chunk;
    const TStatus received = ReceiveSome(fd_.Get(), &chunk);
    // Readiness without data is no failure; the wait resumes against the same deadline.
    if (received.Code() == EAGAIN) continue;
    if (received.IsOk() && !chunk.empty()) {
      framer_.Append(chunk);
      TFiasFrame frame;
      // One chunk may hold several records or only part of one. The framer keeps an unfinished
      // part for the next read, and frames that are not records are dropped.
      while (framer_.Next(&frame)) {
        if (frame.Kind == TFiasFrame::TKind::kRecord) received_.push_back(std::move(frame.Data));
      }
      return true;
    }
    // A successful read with no bytes is the orderly end of the connection.
    if (received.IsOk()) {
      Fail(TOutcome::kClosed, peer_ + ": the connection was closed");
    } else if (received.Code() == ECONNRESET) {
      Fail(TOutcome::kClosed, peer_ + ": the connection was reset");
    } else {
      Fail(TOutcome::kFailed, peer_ + ": " + received.Message());
    }
    return false;
  }
}

std::optional<std::string> TFiasPms::Next(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Queued records are served before the socket is touched. If LD, LR and LA came in one chunk,
  // three calls return them with a single read, even with a timeout of zero or after the desk has
  // closed.
  while (taken_ == received_.size()) {
    if (!ReadSome(deadline)) return std::nullopt;
  }
  last_ = TOutcome::kDone;
  return received_[taken_++];
}

std::optional<std::string> TFiasPms::NextOfType(std::string_view type, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew for each record, so a stream of other types cannot stretch
    // the wait. At zero, records already queued are still looked through.
    const auto left = duration_cast<milliseconds>(deadline - Clock::now());
    std::optional<std::string> data = Next(std::max(left, milliseconds(0)));
    if (!data) return std::nullopt;
    // A skipped record is consumed: a later Next does not return it.
    if (data->substr(0, 2) == type) return data;
  }
}

std::optional<TFiasRecord> TFiasPms::NextRecordOfType(std::string_view type, milliseconds timeout) {
  const std::optional<std::string> data = NextOfType(type, timeout);
  if (!data) return std::nullopt;
  TFiasRecord record{std::string(type)};
  // The record has already been taken, so after a parse failure the next call moves on to the one
  // behind it.
  if (!ParseFiasRecord(*data, encoding_, &record).IsOk()) {
    Fail(TOutcome::kFailed, peer_ + ": a " + std::string(type) + " record that cannot be read");
    return std::nullopt;
  }
  return record;
}

bool TFiasPms::WaitClosed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reads until ReadSome fails, then judges by the reason: kClosed gives true, a time-out false.
  // taken_ does not move, so Next can still hand out what arrived here.
  while (ReadSome(deadline)) {
  }
  return last_ == TOutcome::kClosed;
}

TFiasPms::TOutcome TFiasPms::Handshake(bool deskFirst, milliseconds timeout,
                                       std::vector<std::string>* description) {
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] {
    return std::max(duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
  };
  // All steps share one deadline, so time spent waiting for the desk's LS shortens the wait for
  // its description.
  if (deskFirst && !NextOfType("LS", left())) return last_;
  if (Send(LinkRecord("LS")) != TOutcome::kDone) return last_;
  std::vector<std::string> records;
  for (;;) {
    const std::optional<std::string> data = Next(left());
    if (!data) return last_;
    const std::string type = data->substr(0, 2);
    // Other types are passed over. A desk sending LS, LD, LR, LR, LA leaves four entries, LD first
    // and LA last.
    if (type == "LD" || type == "LR" || type == "LA") records.push_back(*data);
    if (type == "LA" && !records.empty() && records.front().starts_with("LD")) break;
  }
  // Filled only once the desk's LA has come; on an earlier failure the caller's vector is
  // untouched.
  if (description != nullptr) *description = std::move(records);
  return Send(LinkRecord("LA"));
}

void TFiasPms::Close() {
  fd_.Reset();
  // A fresh framer forgets any half record, which would otherwise be joined to the first bytes of
  // the next connection.
  framer_ = TFiasFramer();
  taken_ = received_.size();  // what the old connection left is not the next one's
}

int FiasPmsExitStatus(TFiasPms::TOutcome outcome) {
  // Status 2 is not used here, because the program returns it for a bad command line.
  switch (outcome) {
    case TFiasPms::TOutcome::kDone:
      return 0;
    case TFiasPms::TOutcome::kRefused:
      return 3;
    case TFiasPms::TOutcome::kTimedOut:
      return 4;
    case TFiasPms::TOutcome::kClosed:
      return 5;
    case TFiasPms::TOutcome::kFailed:
      break;
  }
  return 1;
}
