#include <string>

#include <gtest/gtest.h>

#include "shell/RequestFramerUnit.h"

namespace {

using TResult = TRequestFramer::TResult;

TEST(RequestFramerTest, SplitsFramesAtEachNul) {
  TRequestFramer framer;
  std::string frame;
  EXPECT_EQ(framer.Next(&frame), TResult::NeedMore);
  framer.Append(std::string("<a/>\0<b/>\r\n\0<c", 14));
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "<a/>");
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "<b/>\r\n");  // CR LF passes unchanged
  EXPECT_EQ(framer.Next(&frame), TResult::NeedMore);
  framer.Append(std::string("/>\0\0", 4));
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "<c/>");
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "");  // a lone NUL is an empty frame
}

TEST(RequestFramerTest, SixteenKiBIsTheLimit) {
  const size_t kMax = TRequestFramer::kMaxFrameBytes;
  struct Case {
    size_t bytesBeforeNul;
    bool withNul;
    TResult expected;
  } cases[] = {
      {kMax, true, TResult::Frame},
      {kMax + 1, true, TResult::TooLong},
      {kMax, false, TResult::NeedMore},
      {kMax + 1, false, TResult::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytesBeforeNul << (c.withNul ? " + NUL" : ""));
    TRequestFramer framer;
    std::string bytes(c.bytesBeforeNul, 'x');
    if (c.withNul) bytes += '\0';
    framer.Append(bytes);
    std::string frame;
    EXPECT_EQ(framer.Next(&frame), c.expected);
    if (c.expected == TResult::Frame) {
      EXPECT_EQ(frame.size(), c.bytesBeforeNul);
    }
  }
}

}  // namespace
