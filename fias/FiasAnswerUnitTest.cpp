/*
 * Checks the answer and refusal records field by field, in order, against lists written out by
 * hand. One shared request supplies the keys to be echoed, and a fixed time stands for the desk's
 * clock.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/DateTimeTestUnit.h"
#include "fias/FiasAnswerUnit.h"

namespace {

using vesk_testing::At;

// Builds the expected list; comparing it as a vector checks the order and the absence of extra
// fields as well as the values.
std::vector<TFiasField> Fields(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<TFiasField> fields;
  for (const auto& [id, value] : pairs) fields.push_back({id, value});
  return fields;
}

// WS comes before KC here but after it in an answer, so an answer that copied the request's order
// would fail. The date and time differ from the desk's, which exposes an echoed DA or TI.
TFiasRecord Request(const char* type) {
  TFiasRecord request{type};
  request.Add("WS", "FRONT1").Add("RN", "305").Add("G#", "48812").Add("KC", "2");
  request.Add("DA", "991231").Add("TI", "235959");
  return request;
}

TEST(FiasAnswerTest, AnswersCarryTheRequestsKeysAndTheDesksClock) {
  const TDateTime now = At(2025, 6, 1, 14, 30, 5);
  // DA/TI are the desk's, not the request's; fields the request lacks are sent empty.
  EXPECT_EQ(FiasAnswer("KA", Request("KR"), "OK", "Card encoded", true, now).Fields(),
            Fields({{"AS", "OK"},
                    {"CT", "Card encoded"},
                    {"KC", "2"},
                    {"WS", "FRONT1"},
                    {"G#", "48812"},
                    {"DA", "250601"},
                    {"TI", "143005"}}));
  // The request has no fields, yet KC and WS appear with empty values; G# is left out because the
  // flag is false.
  EXPECT_EQ(FiasAnswer("KZ", TFiasRecord{"KZ"}, "OK", "Card read", false, now).Fields(),
            Fields({{"AS", "OK"},
                    {"CT", "Card read"},
                    {"KC", ""},
                    {"WS", ""},
                    {"DA", "250601"},
                    {"TI", "143005"}}));
}

TEST(FiasAnswerTest, ARefusalAnswersEachKeyRecordInItsKind) {
  const TDateTime now = At(2025, 6, 1, 14, 30, 5);
  const std::vector<TFiasField> keyAnswer = Fields({{"AS", "RY"},
                                                    {"CT", "Interface closing, retry later"},
                                                    {"KC", "2"},
                                                    {"WS", "FRONT1"},
                                                    {"G#", "48812"},
                                                    {"DA", "250601"},
                                                    {"TI", "143005"}});
  // The room 305 of the request must not appear in a KA.
  for (const char* type : {"KR", "KD", "KM"}) {
    SCOPED_TRACE(type);
    const TFiasRecord answer =
        FiasRefusal(Request(type), "RY", "Interface closing, retry later", now);
    EXPECT_EQ(answer.Type(), "KA");
    EXPECT_EQ(answer.Fields(), keyAnswer);
  }
  // The request names room 305, but the refused read still answers with an empty RN and without
  // G#.
  const TFiasRecord read = FiasRefusal(Request("KZ"), "RY", "Interface closing, retry later", now);
  EXPECT_EQ(read.Type(), "KZ");
  EXPECT_EQ(read.Fields(), Fields({{"AS", "RY"},
                                   {"CT", "Interface closing, retry later"},
                                   {"KC", "2"},
                                   {"WS", "FRONT1"},
                                   {"DA", "250601"},
                                   {"TI", "143005"},
                                   {"RN", ""}}));
}

}  // namespace
