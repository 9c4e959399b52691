// EncoderBench's rules against a recording fake of the encoder library.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/VeskErrorUnit.h"
#include "encoder-bench/EncoderBenchUnit.h"
#include "veskcom32/testing/FakeVeskcom32Unit.h"

namespace {

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TBenchWriteFields StartFields() { return {"abcd", "2024/5/1", "1", "1", "1", "1"}; }

// The message of the TVeskError that `fields` throws, or "" when none.
std::string ConversionError(TEncoderBench& bench, const TBenchWriteFields& fields) {
  try {
    (void)bench.WriteCard(fields);
  } catch (const TVeskError& e) {
    return e.what();
  }
  return "";
}

class EncoderBenchTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeEncoder().Reset(); }

  TFakeEncoder& library_ = FakeEncoder();
  TEncoderBench bench_;
};

TEST(BenchPortIndexTest, OnlyAnEntryEqualToTheTextSelects) {
  const std::pair<std::string, int> cases[] = {
      {"COM1", 0},  {"COM2", 1}, {"COM4", 3},   {"com1", -1},  {"Com1", -1},
      {"COM5", -1}, {"", -1},    {" COM1", -1}, {"COM1 ", -1}, {"COM", -1},
  };
  for (const auto& [text, index] : cases) {
    EXPECT_EQ(BenchPortIndex(text), index) << "'" << text << "'";
  }
}

TEST(TextToInt32Test, AcceptsSignedDecimal32BitIntegersOnly) {
  const std::pair<std::string, int> good[] = {
      {"0", 0},
      {"1", 1},
      {"-5", -5},
      {"+7", 7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TextToInt32(text), value);
  }
  const std::string bad[] = {"",    "abc", "1.5", " 1", "1 ", "2147483648", "-2147483649", "0x10",
                             "$10", "+-1", "-+1", "+",  "-",  "1e3",        "１",          "1,000"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    try {
      (void)TextToInt32(text);
      ADD_FAILURE() << "accepted";
    } catch (const TVeskError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid integer value");
    }
  }
}

TEST_F(EncoderBenchTest, InitPortOpensTheSelectedEntrysIndexAt9600) {
  for (const char* text : {"COM1", "COM3", "com1", "COM9"}) {
    (void)bench_.InitPort(text);
  }
  const std::vector<std::pair<int, int>> expected = {{0, 9600}, {2, 9600}, {-1, 9600}, {-1, 9600}};
  EXPECT_EQ(library_.Selecoms(), expected);
}

TEST_F(EncoderBenchTest, InitPortShowsEveryResultAndOnlySuccessEnablesReading) {
  for (const int code : {-7, 0, 3}) library_.QueueResult(TFakeFunction::kSelecom, code);

  TBenchOutcome outcome = bench_.InitPort("COM1");
  EXPECT_TRUE(outcome.Called);
  EXPECT_EQ(outcome.Result, -7);
  EXPECT_EQ(outcome.MessageText, "返回值: -7");
  EXPECT_EQ(outcome.StatusText, "初始化反回值:-7");
  EXPECT_EQ(bench_.Buttons(), (TBenchButtons{false, false, true}));

  outcome = bench_.InitPort("COM1");
  EXPECT_EQ(outcome.MessageText, "返回值: 0");
  EXPECT_EQ(outcome.StatusText, "初始化反回值:0");
  EXPECT_EQ(bench_.Buttons(), (TBenchButtons{true, false, true}));

  // A failed initialisation leaves reading as it was.
  outcome = bench_.InitPort("COM1");
  EXPECT_EQ(outcome.StatusText, "初始化反回值:3");
  EXPECT_EQ(bench_.Buttons(), (TBenchButtons{true, false, true}));
  EXPECT_EQ(
      library_.CloseCalls() + library_.ReadCalls() + static_cast<int>(library_.Writes().size()), 0);
}

TEST_F(EncoderBenchTest, ReadTakesAtMost8And41BytesUpToTheFirstNulAsGbk) {
  struct TCase {
    const char* name;
    std::string lockNoBytes, cardDataBytes;
    TBenchCard card;
  };
  const TCase cases[] = {
      {"a written card", "00000101", "240501140110011", {"00000101", "2405011401", "24050114"}},
      {"unterminated, longer than taken",
       "ABCDEFGHIJKL",
       std::string(60, '7'),
       {"ABCDEFGH", "7777777777", "77777777"}},
      {"stops at the first NUL",
       std::string("12\0"
                   "456",
                   6),
       std::string("2405\0"
                   "011401",
                   11),
       {"12", "2405", "2405"}},
      {"GBK text, cut by characters",
       "\xC3\xC5\xCB\xF8",
       Repeat("\xD2\xBB", 12),
       {"门锁", Repeat("一", 10), Repeat("一", 8)}},
      {"a GBK character cut by the 8-byte limit", "ABCDEFG\xC3\xC5", "", {"ABCDEFG?", "", ""}},
      {"nothing written", "", "", {"", "", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    library_.SetReadBack(c.lockNoBytes, c.cardDataBytes);
    const TBenchOutcome outcome = bench_.ReadCard();
    ASSERT_TRUE(outcome.Card.has_value());
    EXPECT_EQ(*outcome.Card, c.card);
  }
  EXPECT_TRUE(library_.ReadBuffersZeroFilled());
}

TEST_F(EncoderBenchTest, ReadFillsTheCardWhateverTheResultAndOnlySuccessEnablesWriting) {
  for (const int code : {0, 3}) library_.QueueResult(TFakeFunction::kRead, code);
  library_.SetReadBack("00000101", "240501140110011");

  TBenchOutcome outcome = bench_.ReadCard();
  EXPECT_EQ(outcome.MessageText, "返回值: 0");
  EXPECT_EQ(outcome.StatusText, "读卡反回值:0");
  EXPECT_TRUE(bench_.Buttons().Button4);

  outcome = bench_.ReadCard();
  EXPECT_EQ(outcome.Result, 3);
  EXPECT_EQ(outcome.MessageText, "返回值: 3");
  EXPECT_EQ(outcome.StatusText, "读卡反回值:3");
  ASSERT_TRUE(outcome.Card.has_value());
  EXPECT_EQ(outcome.Card->LockNo, "00000101");
  EXPECT_FALSE(bench_.Buttons().Button4);
}

TEST_F(EncoderBenchTest, WriteSendsTheFieldsAsNulTerminatedGbkAndIntegersInOrder) {
  for (const int code : {0, -2}) library_.QueueResult(TFakeFunction::kWrite, code);
  TBenchOutcome outcome = bench_.WriteCard(StartFields());
  EXPECT_TRUE(outcome.Called);
  EXPECT_EQ(outcome.MessageText, "返回值: 0");
  EXPECT_EQ(outcome.StatusText, "写卡反回值:0");

  outcome = bench_.WriteCard({"门锁", "24050114", "5", "-1", "+30", "0"});
  EXPECT_EQ(outcome.MessageText, "返回值: -2");
  EXPECT_EQ(outcome.StatusText, "写卡反回值:-2");

  const std::vector<TFakeWrite> writes = library_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  const TFakeWrite& start = writes[0];
  EXPECT_EQ(start.LockNo, "abcd");
  EXPECT_EQ(start.TimeText, "2024/5/1");
  EXPECT_EQ(
      (std::vector<int>{start.SerialInHour, start.TimeUnit, start.TimeLength, start.LostFlag}),
      (std::vector<int>{1, 1, 1, 1}));
  const TFakeWrite& typed = writes[1];
  EXPECT_EQ(typed.LockNo, "\xC3\xC5\xCB\xF8");
  EXPECT_EQ(
      (std::vector<int>{typed.SerialInHour, typed.TimeUnit, typed.TimeLength, typed.LostFlag}),
      (std::vector<int>{5, -1, 30, 0}));
  for (const TFakeWrite& write : writes) {
    EXPECT_TRUE(write.LockNoTerminated && write.TimeTextTerminated);
  }
  // Writing changes no button.
  EXPECT_EQ(bench_.Buttons(), (TBenchButtons{false, false, true}));
}

TEST_F(EncoderBenchTest, AFieldThatIsNoIntegerEndsTheWriteBeforeTheCall) {
  const std::string badTexts[] = {"abc", "", "1.0", "99999999999"};
  for (int field = 0; field < 4; ++field) {
    for (const std::string& bad : badTexts) {
      SCOPED_TRACE("field " + std::to_string(field) + " '" + bad + "'");
      TBenchWriteFields fields = StartFields();
      std::string* const numbers[] = {&fields.SerialInHour, &fields.TimeUnit, &fields.TimeLength,
                                      &fields.LostFlag};
      *numbers[field] = bad;
      EXPECT_EQ(ConversionError(bench_, fields), "'" + bad + "' is not a valid integer value");
    }
  }
  // The first field that fails, in the order Edit5 to Edit8, is the one named.
  TBenchWriteFields fields = StartFields();
  fields.TimeUnit = "x";
  fields.LostFlag = "y";
  EXPECT_EQ(ConversionError(bench_, fields), "'x' is not a valid integer value");
  EXPECT_TRUE(library_.Writes().empty());
}

TEST_F(EncoderBenchTest, TextsLongerThan192GbkBytesAreRefusedBeforeTheCall) {
  struct TCase {
    const char* name;
    std::string lockNo, timeText;
    const char* refusal;  // nullptr: written whole
    size_t lockNoBytes, timeTextBytes;
  };
  const TCase cases[] = {
      {"192-byte lock number", std::string(192, 'a'), "24050114", nullptr, 192, 8},
      {"193-byte lock number", std::string(193, 'a'), "24050114", "门锁编号太长（最多192字节）", 0,
       0},
      {"96 characters of 2 bytes", Repeat("门", 96), "24050114", nullptr, 192, 8},
      {"97 characters of 2 bytes", Repeat("门", 97), "24050114", "门锁编号太长（最多192字节）", 0,
       0},
      {"192-byte time", "abcd", std::string(192, '9'), nullptr, 4, 192},
      {"193-byte time", "abcd", std::string(193, '9'), "时间太长（最多192字节）", 0, 0},
      {"194-byte time in 97 characters", "abcd", Repeat("一", 97), "时间太长（最多192字节）", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    library_.Reset();
    TBenchWriteFields fields = StartFields();
    fields.LockNo = c.lockNo;
    fields.TimeText = c.timeText;
    const TBenchOutcome outcome = bench_.WriteCard(fields);
    if (c.refusal != nullptr) {
      EXPECT_FALSE(outcome.Called);
      EXPECT_EQ(outcome.MessageText, c.refusal);
      EXPECT_EQ(outcome.StatusText, "");
      EXPECT_TRUE(library_.Writes().empty());
    } else {
      EXPECT_TRUE(outcome.Called);
      const std::vector<TFakeWrite> writes = library_.Writes();
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].LockNo.size(), c.lockNoBytes);
      EXPECT_EQ(writes[0].TimeText.size(), c.timeTextBytes);
      EXPECT_TRUE(writes[0].LockNoTerminated && writes[0].TimeTextTerminated);
    }
  }
  // The texts go into their buffers before the fields are converted.
  TBenchWriteFields fields = StartFields();
  fields.LockNo = std::string(200, 'a');
  fields.SerialInHour = "x";
  EXPECT_EQ(ConversionError(bench_, fields), "");
}

TEST_F(EncoderBenchTest, ReleaseShowsTheResultAndDisablesReadingAndWriting) {
  library_.QueueResult(TFakeFunction::kClosecom, 9);
  (void)bench_.InitPort("COM1");
  (void)bench_.ReadCard();
  ASSERT_EQ(bench_.Buttons(), (TBenchButtons{true, true, true}));

  const TBenchOutcome outcome = bench_.ReleasePort();
  EXPECT_EQ(outcome.MessageText, "返回值: 9");
  EXPECT_EQ(outcome.StatusText, "关串口反回值:9");
  EXPECT_EQ(library_.CloseCalls(), 1);
  EXPECT_EQ(bench_.Buttons(), (TBenchButtons{false, false, true}));
}

}  // namespace
