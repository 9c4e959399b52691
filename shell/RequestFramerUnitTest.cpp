/*
 * Checks how TRequestFramer cuts a byte stream at NULs, where its size limit falls, and what state
 * a refusal leaves it in. Each case uses a new framer, so no buffered bytes carry over. The two
 * limit tests run tables of cases, whose SCOPED_TRACE text identifies the failing row.
 */
#include <string>

#include <gtest/gtest.h>

#include "shell/RequestFramerUnit.h"

namespace {

using TResult = TRequestFramer::TResult;

TEST(RequestFramerTest, SplitsFramesAtEachNul) {
  TRequestFramer framer;
  std::string frame;
  EXPECT_EQ(framer.Next(&frame), TResult::kNeedMore);
  // The explicit length keeps the embedded NULs, at which a plain C string would end. The last two
  // bytes, "<c", are an unfinished frame that must survive the next kNeedMore.
  framer.Append(std::string("<a/>\0<b/>\r\n\0<c", 14));
  ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
  EXPECT_EQ(frame, "<a/>");
  ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
  EXPECT_EQ(frame, "<b/>\r\n");  // CR LF passes unchanged
  EXPECT_EQ(framer.Next(&frame), TResult::kNeedMore);
  framer.Append(std::string("/>\0\0", 4));
  ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
  EXPECT_EQ(frame, "<c/>");
  ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
  EXPECT_EQ(frame, "");  // a lone NUL is an empty frame
}

TEST(RequestFramerTest, SixteenKiBIsTheLimit) {
  const size_t kMax = TRequestFramer::kMaxFrameBytes;
  struct Case {
    size_t bytesBeforeNul;
    bool withNul;
    TResult expected;
  } cases[] = {
      {kMax, true, TResult::kFrame},
      {kMax + 1, true, TResult::kTooLong},
      {kMax, false, TResult::kNeedMore},
      {kMax + 1, false, TResult::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytesBeforeNul << (c.withNul ? " + NUL" : ""));
    TRequestFramer framer;
    std::string bytes(c.bytesBeforeNul, 'x');
    if (c.withNul) bytes += '\0';
    framer.Append(bytes);
    std::string frame;
    EXPECT_EQ(framer.Next(&frame), c.expected);
    // Only the kFrame row checks the size, since Next leaves *frame untouched on the other
    // results.
    if (c.expected == TResult::kFrame) {
      EXPECT_EQ(frame.size(), c.bytesBeforeNul);
    }
  }
}

// Frames taken earlier do not count towards the limit of the next one, and
// whatever was buffered goes with TooLong: the framer then starts afresh.
TEST(RequestFramerTest, TheLimitCountsFromTheLastNul) {
  const size_t kMax = TRequestFramer::kMaxFrameBytes;
  struct Case {
    size_t framesBefore;  // short frames in the same bytes, ahead of the long one
    size_t bytesAfter;    // bytes after their NULs, none of them a NUL
    TResult expected;
  } cases[] = {
      {1, kMax, TResult::kNeedMore},     {1, kMax + 1, TResult::kTooLong},
      {3, kMax, TResult::kNeedMore},     {3, kMax + 1, TResult::kTooLong},
      {4000, kMax, TResult::kNeedMore},  {4000, kMax + 1, TResult::kTooLong},
      {20000, kMax, TResult::kNeedMore}, {20000, 10, TResult::kNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.framesBefore << " frames, then " << c.bytesAfter);
    TRequestFramer framer;
    std::string bytes;
    for (size_t i = 0; i < c.framesBefore; ++i) bytes += std::to_string(i) + '\0';
    // Everything goes in with one Append, so taken and untaken bytes share the buffer. The 4000
    // short frames fill 18890 bytes with their NULs, more than 16384, yet each is measured alone.
    framer.Append(bytes + std::string(c.bytesAfter, 'x'));
    std::string frame;
    for (size_t i = 0; i < c.framesBefore; ++i) {
      ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
      ASSERT_EQ(frame, std::to_string(i));
    }
    EXPECT_EQ(framer.Next(&frame), c.expected);
    // After kNeedMore the first NUL ends the run of x bytes still buffered; after kTooLong the
    // buffer is empty, so the same NUL yields an empty frame.
    framer.Append(std::string("\0z\0", 3));
    ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
    EXPECT_EQ(frame, c.expected == TResult::kNeedMore ? std::string(c.bytesAfter, 'x') : "");
    ASSERT_EQ(framer.Next(&frame), TResult::kFrame);
    EXPECT_EQ(frame, "z");
    EXPECT_EQ(framer.Next(&frame), TResult::kNeedMore);
  }
}

}  // namespace
