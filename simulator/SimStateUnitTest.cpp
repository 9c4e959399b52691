/*
 * Checks the text form of the state and the counters in both directions: exact text for known
 * values, equality after reading it back, and tolerance for lines that make no sense. The
 * comparisons lean on the types' defaulted operator==, so a newly added field is compared as well.
 */
#include <gtest/gtest.h>

#include "simulator/SimStateUnit.h"

namespace {

TEST(SimStateTest, TheFreshStateIsWrittenWithEveryKeyAndItsComment) {
  EXPECT_EQ(FormatSimState(TSimState{}),
            "# Simulated encoder state (libveskcom32.so). Edit with veskcom-sim or by hand.\n"
            "port=closed\n"
            "slot=blank\n"
            "delay_ms=0\n"
            "queue.mif_selecom=\n"
            "queue.mif_closecom=\n"
            "queue.tem_writemsdata1=\n"
            "queue.tem_readmsdata1=\n");
  EXPECT_EQ(ParseSimState(""), TSimState{});
}

TEST(SimStateTest, EveryFieldSurvivesTheTextForm) {
  TSimState s;
  s.Port = 11;
  s.Slot = TSimSlot::kCard;
  s.CardLockNo = "0000\\A1 ";
  // The explicit length of 9 keeps the NUL and the x behind it; without it the string would end at
  // the NUL.
  s.CardData = std::string("2405\xB7\xBF\n\0x", 9);
  s.DelayMs = 250;
  s.Queues[0] = {3};
  s.Queues[2] = {7, 0, -12};
  // The literal is split because a hex escape takes every hex digit that follows, so 101 would
  // otherwise join "\xBF".
  s.LastWrite = TSimWrite{
      "\xB7\xBF"
      "101",
      "24050114",
      62,
      1,
      999,
      0};
  const std::string text = FormatSimState(s);
  EXPECT_NE(text.find("port=COM12\nslot=card\ncard.LockNo=0000\\\\A1 \n"
                      "card.CardData=2405\\xB7\\xBF\\x0A\\x00x\ndelay_ms=250\n"
                      "queue.mif_selecom=3\nqueue.mif_closecom=\nqueue.tem_writemsdata1=7 0 -12\n"
                      "queue.tem_readmsdata1=\nlast_write.LockNo=\\xB7\\xBF101\n"
                      "last_write.TimeText=24050114\nlast_write.SerialInHour=62\n"
                      "last_write.TimeUnit=1\nlast_write.TimeLength=999\nlast_write.LostFlag=0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(ParseSimState(text), s);
}

TEST(SimStateTest, HandEditedMistakesAreIgnored) {
  const TSimState s = ParseSimState(
      "garbage line\r\n"
      "port=COM13\r\n"
      "slot=full\r\n"
      "delay_ms=-5\r\n"
      "queue.tem_readmsdata1=4 x 5  6\r\n"
      "queue.no_such=1\r\n"
      "card.LockNo=ignored because the slot is not card\r\n"
      "unknown=1\r\n");
  // Only the three readable numbers of the queue line survive; COM13, the negative delay and the
  // unknown slot leave the fresh values.
  TSimState expected;
  expected.Queues[3] = {4, 5, 6};
  EXPECT_EQ(s, expected);
  EXPECT_EQ(ParseSimState("slot=none\nport=COM3\nport=closed\n").Slot, TSimSlot::kNone);
  EXPECT_EQ(ParseSimState("port=COM3\n").Port, 2);
}

TEST(SimStateTest, EscapesReadBack) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain 123", "plain 123"},
      {"a\\b", "a\\\\b"},
      {std::string("\0\x1F\x7F\xFF", 4), "\\x00\\x1F\\x7F\\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeSimText(c.bytes), c.text);
    EXPECT_EQ(UnescapeSimText(c.text), c.bytes);
  }
  // Stands outside the table because it does not run both ways: escaping the result would not give
  // this text back.
  EXPECT_EQ(UnescapeSimText("\\q \\x4 \\x41"), "\\q \\x4 A");  // not an escape: kept
}

TEST(SimStateTest, CountsReadBack) {
  TSimCounts c;
  // 4000000000 does not fit in a signed 32-bit integer, so this also shows that the counters keep
  // 64 bits.
  c.Calls = {1, 2, 3, 4000000000};
  c.Overlaps = 5;
  EXPECT_EQ(FormatSimCounts(c),
            "calls.mif_selecom=1\ncalls.mif_closecom=2\ncalls.tem_writemsdata1=3\n"
            "calls.tem_readmsdata1=4000000000\noverlaps=5\n");
  EXPECT_EQ(ParseSimCounts(FormatSimCounts(c)), c);
  EXPECT_EQ(ParseSimCounts("overlaps=-1\ncalls.x=3\n"), TSimCounts{});
}

}  // namespace
