/*
 * Carries one PMS request to a server and turns whatever happens into a TPmsCheckResult, then into
 * an exit status. TPmsCheck::Run chains the steps with short-circuiting, and they hand on their
 * work through shared fields: Connect fills socket_ and sets deadline_, SendRequest notes
 * sendStarted_, ReadResponse uses all three, so their order is fixed. Failures after connecting
 * pass through WaitFailed, SocketFailed and Closed, which choose the outcome and its text.
 */
#include "tools/PmsCheckUnit.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/SocketUnit.h"

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Whole seconds read as seconds, the rest as milliseconds: 10000 gives "10 s", 1500 gives "1500
// ms".
std::string SecondsText(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

bool MeansClosedByPeer(int err) { return err == ECONNRESET || err == EPIPE; }

// One check, step by step: each step returns false once the result is final.
class TPmsCheck {
 public:
  explicit TPmsCheck(const TPmsCheckOptions& options) : options_(options) {
    result_.Peer = options.Host + ":" + options.Port;
  }

  // Callable only on an expiring object, because result_ is moved out at the end.
  TPmsCheckResult Run() && {
    std::vector<TNetAddress> addresses;
    if (Resolve(&addresses) && Connect(addresses) && SendRequest()) ReadResponse();
    return std::move(result_);
  }

 private:
  // The host's addresses; the name look-up does not count against the bound.
  bool Resolve(std::vector<TNetAddress>* addresses) {
    const TStatus found =
        ResolveStreamAddresses(options_.Host, options_.Port, TNetFamily::kAny, addresses);
    // Outcome is left alone here, so it keeps kFailed, the default in TPmsCheckResult.
    if (!found.IsOk()) result_.Error = result_.Peer + ": " + found.Message();
    return found.IsOk();
  }

  // Tries each address in turn until one connects or the bound is spent.
  bool Connect(const std::vector<TNetAddress>& addresses) {
    started_ = TClock::now();
    // A point in time, not a length: with a bound of 10 s and 3 s spent connecting, sending and
    // reading share the remaining 7 s.
    deadline_ = started_ + options_.Timeout;
    bool allRefused = true;
    int lastError = 0;
    for (const TNetAddress& address : addresses) {
      result_.Peer = address.Text;
      const TStatus connected =
          ConnectWithin(address.Get(), address.Length, deadline_, nullptr, &socket_);
      if (connected.IsOk()) {
        // Counted from before the first attempt, so time lost on earlier addresses is included.
        result_.ConnectTime = duration_cast<microseconds>(TClock::now() - started_);
        return true;
      }
      lastError = connected.Code();
      // A single other error among the refusals is enough to rule out kRefused.
      if (lastError != ECONNREFUSED) allRefused = false;
      if (lastError == ETIMEDOUT) break;  // the bound is spent
    }
    if (lastError == ETIMEDOUT) {
      result_.Outcome = TPmsCheckOutcome::kTimedOut;
      result_.Error = result_.Peer + ": no connection within " + SecondsText(options_.Timeout);
    } else if (allRefused) {
      result_.Outcome = TPmsCheckOutcome::kRefused;
      result_.Error = result_.Peer + ": connection refused (nothing listens on this port)";
    } else {
      result_.Error = result_.Peer + ": cannot connect: " + std::strerror(lastError);
    }
    return false;
  }

  // The request frame: the request's bytes and one NUL, as one message.
  bool SendRequest() {
    std::string frame = options_.Request;
    frame.push_back('\0');
    sendStarted_ = TClock::now();
    const TStatus sent = SendAllWithin(socket_.Get(), frame, deadline_);
    if (sent.Code() == ETIMEDOUT) return WaitFailed(sent);
    // The server may already have closed on a request it could not read.
    if (!sent.IsOk()) return SocketFailed(sent.Code());
    return true;
  }

  // Reads up to the first NUL of the answer.
  void ReadResponse() {
    std::string received;
    std::string chunk;
    for (;;) {
      // Four results are told apart: bytes, an empty chunk when the peer has closed, EAGAIN for
      // nothing there yet, and any other error. Only EAGAIN leads to a wait and then another read.
      const TStatus got = ReceiveSome(socket_.Get(), &chunk);
      if (got.IsOk() && !chunk.empty()) {
        received += chunk;
        const std::size_t nul = received.find('\0');
        if (nul != std::string::npos) {
          result_.RoundTrip = duration_cast<microseconds>(TClock::now() - sendStarted_);
          // An answer of four bytes and its NUL has nul at 4, so Received is 5 and Response keeps
          // 4 bytes.
          result_.Received = nul + 1;
          received.resize(nul);
          result_.Response = std::move(received);
          result_.Outcome = TPmsCheckOutcome::kAnswered;
          return;
        }
        result_.Received = received.size();
        continue;
      }
      if (got.IsOk()) {
        Closed(0);
        return;
      }
      if (got.Code() != EAGAIN) {
        SocketFailed(got.Code());
        return;
      }
      if (const TStatus ready = WaitReadable(socket_.Get(), deadline_); !ready.IsOk()) {
        WaitFailed(ready);
        return;
      }
    }
  }

  // Returns false in every case, as WaitFailed and Closed do, so a step can end the run by
  // returning the call.
  bool SocketFailed(int err) {
    if (MeansClosedByPeer(err)) return Closed(err);
    result_.Outcome = TPmsCheckOutcome::kFailed;
    result_.Error = result_.Peer + ": " + std::strerror(err);
    return false;
  }

  bool WaitFailed(const TStatus& wait) {
    if (wait.Code() != ETIMEDOUT) return SocketFailed(wait.Code());
    result_.Outcome = TPmsCheckOutcome::kTimedOut;
    result_.Error = result_.Peer + ": no response within " + SecondsText(options_.Timeout) +
                    " (after " + std::to_string(result_.Received) + " bytes)";
    return false;
  }

  bool Closed(int err) {
    result_.Outcome = TPmsCheckOutcome::kClosedWithoutResponse;
    result_.Error = result_.Peer + ": the connection was " + (err == 0 ? "closed" : "reset") +
                    " without a response (after " + std::to_string(result_.Received) +
                    " bytes; the server answers nothing to a request it cannot read)";
    return false;
  }

  // Held by reference: the caller's options must outlive the check, as they do in RunPmsCheck.
  const TPmsCheckOptions& options_;
  TPmsCheckResult result_;
  TUniqueFd socket_;
  TClock::time_point started_{};
  TClock::time_point deadline_{};
  TClock::time_point sendStarted_{};
};

}  // namespace

TPmsCheckResult RunPmsCheck(const TPmsCheckOptions& options) {
  return TPmsCheck(options).Run();
}

// There is no default label, so a compiler can warn about an outcome without a case. The final
// return serves kFailed and any value outside the enum.
int PmsCheckExitStatus(TPmsCheckOutcome outcome) {
  switch (outcome) {
    case TPmsCheckOutcome::kAnswered:
      return 0;
    case TPmsCheckOutcome::kRefused:
      return 3;
    case TPmsCheckOutcome::kTimedOut:
      return 4;
    case TPmsCheckOutcome::kClosedWithoutResponse:
      return 5;
    case TPmsCheckOutcome::kFailed:
      break;
  }
  return 1;
}
