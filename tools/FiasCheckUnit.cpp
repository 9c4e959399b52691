/*
 * Plays the PMS side of one exchange with a desk and times its stages. RunFiasCheck drives one
 * local TFiasPms through connecting or accepting, the handshake, one KZ and its answer, and the
 * waits for the desk up to that answer share a single deadline. The first step that fails ends the
 * run with the outcome and text the TFiasPms holds.
 */
#include "tools/FiasCheckUnit.h"

#include <algorithm>
#include <optional>

#include "common/ClockUnit.h"
#include "fias/FiasFieldFormatUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The workstation the check names in its KZ.
constexpr const char* kWorkstation = "PMS-CHECK";
// How long the check waits for the desk's LE after its own.
constexpr milliseconds kEndWait{2000};

}  // namespace

TFiasCheckResult RunFiasCheck(const TFiasCheckOptions& options) {
  TFiasCheckResult result;
  TFiasPms pms(options.Encoding);
  const auto started = Clock::now();
  const auto deadline = started + options.Timeout;
  // Clamped at zero, so a late step gets no time instead of a negative one. With a Timeout of
  // 10000 ms and 3000 ms spent connecting, the handshake gets about 7000.
  const auto left = [&] {
    return std::max(duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
  };
  // Must run right after the failing step, since a later call on pms would replace its outcome.
  // Times already measured stay in the result.
  const auto failed = [&] {
    result.Outcome = pms.LastOutcome();
    result.Error = pms.Error();
    result.Peer = pms.Peer();
    return result;
  };

  if (options.Listen) {
    if (pms.Listen(options.ListenAddress, options.ListenPort) != TFiasPms::TOutcome::kDone ||
        pms.Accept(left()) != TFiasPms::TOutcome::kDone) {
      return failed();
    }
  } else if (pms.Connect(options.Host, options.Port, left()) != TFiasPms::TOutcome::kDone) {
    return failed();
  }
  result.Peer = pms.Peer();
  const auto connected = Clock::now();
  result.ConnectTime = duration_cast<microseconds>(connected - started);

  if (pms.Handshake(/*deskFirst=*/false, left()) != TFiasPms::TOutcome::kDone) return failed();
  const auto alive = Clock::now();
  result.Handshake = duration_cast<microseconds>(alive - connected);

  const TDateTime now = SystemClock().Now();
  TFiasRecord read{"KZ"};
  if (!options.KeyCoder.empty()) read.Add("KC", options.KeyCoder);
  read.Add("WS", kWorkstation).Add("DA", FormatFiasDate(now)).Add("TI", FormatFiasTime(now));
  const auto sent = Clock::now();
  if (pms.Send(read) != TFiasPms::TOutcome::kDone) return failed();
  // Other records arriving before the KZ are skipped, and their time counts in RoundTrip.
  const std::optional<std::string> answer = pms.NextOfType("KZ", left());
  if (!answer) return failed();
  result.RoundTrip = duration_cast<microseconds>(Clock::now() - sent);
  result.Answer = *answer;
  result.Outcome = TFiasPms::TOutcome::kDone;

  // End the link as a PMS does; the desk answers LE and closes.
  TFiasRecord end{"LE"};
  end.Add("DA", FormatFiasDate(now)).Add("TI", FormatFiasTime(now));
  // The result is already settled, so a desk that sends no LE changes nothing in it. This wait has
  // its own bound and can run past Timeout.
  if (pms.Send(end) == TFiasPms::TOutcome::kDone) {
    static_cast<void>(pms.NextOfType("LE", kEndWait));
  }
  return result;
}
