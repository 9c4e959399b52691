/*
 * Builds answer records by appending fields in a fixed order; a refusal only picks the record type
 * and leaves the common fields to FiasAnswer.
 */
#include "fias/FiasAnswerUnit.h"

#include <string>

#include "fias/FiasFieldFormatUnit.h"

namespace {

constexpr std::string_view kKeyAnswer = "KA";
constexpr std::string_view kKeyRead = "KZ";

}  // namespace

TFiasRecord FiasAnswer(std::string_view type, const TFiasRecord& request, std::string_view as,
                       std::string_view ct, bool withReservation, TDateTime now) {
  TFiasRecord answer{std::string(type)};
  answer.Add("AS", std::string(as))
      .Add("CT", std::string(ct))
      .Add("KC", std::string(request.Value("KC")))
      .Add("WS", std::string(request.Value("WS")));
  // Add appends, so G# has to be added at this point to stand between WS and DA.
  if (withReservation) answer.Add("G#", std::string(request.Value("G#")));
  answer.Add("DA", FormatFiasDate(now)).Add("TI", FormatFiasTime(now));
  return answer;
}

TFiasRecord FiasRefusal(const TFiasRecord& request, std::string_view as, std::string_view ct,
                        TDateTime now) {
  if (request.Type() == kKeyRead) {
    // RN is added to the finished answer and therefore comes last, after TI.
    return FiasAnswer(kKeyRead, request, as, ct, false, now).Add("RN", "");
  }
  return FiasAnswer(kKeyAnswer, request, as, ct, true, now);
}
