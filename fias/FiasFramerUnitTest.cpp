#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fias/FiasFramerUnit.h"

namespace {

// A frame in a form that compares and prints well: "record:<data>" or
// "dropped:<reason>:<bytes>".
std::string Show(const TFiasFrame& frame) {
  if (frame.Kind == TFiasFrame::TKind::kRecord) return "record:" + frame.Data;
  const char* reason = "?";
  switch (frame.Reason) {
    case TFiasDropReason::kOutsideRecord:
      reason = "outside";
      break;
    case TFiasDropReason::kCutByStx:
      reason = "cut";
      break;
    case TFiasDropReason::kTooLong:
      reason = "too-long";
      break;
    case TFiasDropReason::kUnfinished:
      reason = "unfinished";
      break;
  }
  return std::string("dropped:") + reason + ":" + std::to_string(frame.DroppedBytes);
}

std::vector<std::string> TakeAll(TFiasFramer& framer) {
  std::vector<std::string> frames;
  TFiasFrame frame;
  while (framer.Next(&frame)) frames.push_back(Show(frame));
  return frames;
}

// The frames of `input` fed as the given reads, then what Finish reports.
std::vector<std::string> Frames(const std::vector<std::string>& reads) {
  TFiasFramer framer;
  std::vector<std::string> frames;
  for (const std::string& read : reads) {
    framer.Append(read);
    for (std::string& f : TakeAll(framer)) frames.push_back(std::move(f));
  }
  TFiasFrame rest;
  if (framer.Finish(&rest)) frames.push_back("finish " + Show(rest));
  return frames;
}

const std::string kStx = "\x02";
const std::string kEtx = "\x03";

std::string Framed(const std::string& data) { return kStx + data + kEtx; }

struct TCase {
  const char* name;
  std::string input;
  std::vector<std::string> frames;
};

std::vector<TCase> Cases() {
  const std::string longData(2001, 'A');
  const std::string limitData = "KR|GN" + std::string(1995, 'x');  // exactly 2000 bytes
  return {
      {"one record", Framed("LS|DA250601|TI143000|"), {"record:LS|DA250601|TI143000|"}},
      {"several records",
       Framed("LS|DA250601|TI143000|") + Framed("LA|") + Framed("KR|RN305|GN\xD5\xC5\xC8\xFD|"),
       {"record:LS|DA250601|TI143000|", "record:LA|", "record:KR|RN305|GN\xD5\xC5\xC8\xFD|"}},
      {"garbage before and between records",
       "xx" + Framed("LA|") + "garbage\r\n" + Framed("LE|"),
       {"dropped:outside:2", "record:LA|", "dropped:outside:9", "record:LE|"}},
      {"a checksum byte after each ETX",
       Framed("LA|") + "\x5A" + Framed("LE|") + "\x03",
       {"record:LA|", "dropped:outside:1", "record:LE|", "finish dropped:outside:1"}},
      {"an ETX without its STX", "LA|" + kEtx + Framed("LE|"), {"dropped:outside:4", "record:LE|"}},
      {"a new STX inside a record starts it again",
       kStx + "KR|RN30" + Framed("LA|"),
       {"dropped:cut:8", "record:LA|"}},
      {"two STX in a row", kStx + Framed("LA|"), {"dropped:cut:1", "record:LA|"}},
      {"an empty record", Framed(""), {"record:"}},
      {"a record of exactly 2000 bytes", Framed(limitData), {"record:" + limitData}},
      {"a record over 2000 bytes, then a good one",
       Framed(longData) + Framed("LA|"),
       {"dropped:too-long:2002", "dropped:outside:1", "record:LA|"}},
      {"a long run without ETX ends at the next STX",
       kStx + std::string(2500, 'B') + Framed("LA|"),
       {"dropped:too-long:2002", "dropped:outside:499", "record:LA|"}},
      {"the connection ends inside a record",
       Framed("LA|") + kStx + "KR|RN3",
       {"record:LA|", "finish dropped:unfinished:7"}},
      {"the connection ends after garbage",
       Framed("LA|") + "zz",
       {"record:LA|", "finish dropped:outside:2"}},
      {"nothing but garbage", std::string(5000, 'z'), {"finish dropped:outside:5000"}},
      {"nothing at all", "", {}},
  };
}

TEST(FiasFramerTest, TableInOneRead) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Frames({c.input}), c.frames);
  }
}

// A socket may cut the bytes anywhere: split in two at every position, and
// fed one byte at a time, each input gives the same frames.
TEST(FiasFramerTest, TableSplitAcrossReadsAtEveryPosition) {
  for (const TCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    for (size_t at = 0; at <= c.input.size(); ++at) {
      ASSERT_EQ(Frames({c.input.substr(0, at), c.input.substr(at)}), c.frames) << "split at " << at;
    }
    std::vector<std::string> bytes;
    for (const char b : c.input) bytes.emplace_back(1, b);
    EXPECT_EQ(Frames(bytes), c.frames);
  }
}

TEST(FiasFramerTest, FramesWaitUntilTakenAndFinishForgetsWhatItReports) {
  TFiasFramer framer;
  framer.Append(Framed("LS|") + "x" + Framed("LA|") + kStx + "KR");
  EXPECT_EQ(TakeAll(framer),
            (std::vector<std::string>{"record:LS|", "dropped:outside:1", "record:LA|"}));
  TFiasFrame frame;
  EXPECT_FALSE(framer.Next(&frame));
  ASSERT_TRUE(framer.Finish(&frame));
  EXPECT_EQ(Show(frame), "dropped:unfinished:3");
  EXPECT_FALSE(framer.Finish(&frame));
  // The next bytes start afresh: the cut-off "KR" is not part of them.
  framer.Append("|RN1|" + kEtx + Framed("LE|"));
  EXPECT_EQ(TakeAll(framer), (std::vector<std::string>{"dropped:outside:6", "record:LE|"}));
}

// A peer that writes records without STX and ETX: what it sent is kept (its
// first kShownBytes) for the log, and a quiet peer's run can be reported
// without waiting for an STX that never comes.
TEST(FiasFramerTest, BytesOutsideRecordsKeepTheirFirstBytesAndCanBeFlushed) {
  const std::string unframed = "LS|DA250601|TI143000|\r\n";
  const std::string longRun(200, 'z');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string head;
    size_t bytes;
  } cases[] = {
      {"one read", {unframed}, unframed, unframed.size()},
      {"several reads", {"LS|DA", "250601|", "TI143000|\r\n"}, unframed, unframed.size()},
      {"a long run shows its first bytes", {longRun.substr(0, 50), longRun.substr(50)},
       std::string(TFiasFramer::kShownBytes, 'z'), longRun.size()},
      {"an ETX without STX", {"LA|" + kEtx}, "LA|" + kEtx, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFiasFramer framer;
    for (const std::string& read : c.reads) framer.Append(read);
    EXPECT_TRUE(framer.HoldsOutsideBytes());
    TFiasFrame frame;
    EXPECT_FALSE(framer.Next(&frame));
    ASSERT_TRUE(framer.FlushOutside(&frame));
    EXPECT_EQ(Show(frame), "dropped:outside:" + std::to_string(c.bytes));
    EXPECT_EQ(frame.Head, c.head);
    EXPECT_FALSE(framer.HoldsOutsideBytes());
    EXPECT_FALSE(framer.FlushOutside(&frame));
    EXPECT_FALSE(framer.Finish(&frame));
  }

  // The run an STX ends, and the one Finish reports, show theirs too; an open
  // record is not flushed.
  TFiasFramer framer;
  framer.Append("ab" + Framed("LA|") + kStx + "KR|");
  TFiasFrame frame;
  ASSERT_TRUE(framer.Next(&frame));
  EXPECT_EQ(frame.Head, "ab");
  ASSERT_TRUE(framer.Next(&frame));
  EXPECT_FALSE(framer.HoldsOutsideBytes());
  EXPECT_FALSE(framer.FlushOutside(&frame));
  framer.Append(kEtx + "cd");
  ASSERT_TRUE(framer.Next(&frame));
  EXPECT_EQ(Show(frame), "record:KR|");
  ASSERT_TRUE(framer.Finish(&frame));
  EXPECT_EQ(frame.Head, "cd");
}

// A record cut by a new STX, or one too long, keeps its data so far: its
// type and fields can still be answered.
TEST(FiasFramerTest, ACutOrTooLongRecordKeepsItsDataSoFar) {
  TFiasFramer framer;
  framer.Append(kStx + "KR|KC2|RN30");
  framer.Append(kStx + "KZ|WS1|" + std::string(2100, 'x') + kEtx);
  TFiasFrame frame;
  ASSERT_TRUE(framer.Next(&frame));
  EXPECT_EQ(Show(frame), "dropped:cut:12");
  EXPECT_EQ(frame.Data, "KR|KC2|RN30");
  ASSERT_TRUE(framer.Next(&frame));
  EXPECT_EQ(Show(frame), "dropped:too-long:2002");
  EXPECT_EQ(frame.Data, "KZ|WS1|" + std::string(TFiasFramer::kMaxRecordBytes - 7, 'x'));
}

}  // namespace
