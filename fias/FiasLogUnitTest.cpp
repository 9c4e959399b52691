/*
 * Table-driven checks of the two log line builders. Each row supplies wire bytes and an encoding,
 * and the resulting line must match the expected UTF-8 text exactly. A separate well-formedness
 * check then covers what undecodable or control bytes could spoil. The rows share no state, so
 * their order is free.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/TextCodecUnit.h"
#include "fias/FiasLogUnit.h"

namespace {

TEST(FiasLogTest, OneRecordIsOneReadableLine) {
  struct Case {
    TFiasDirection direction;
    TFiasEncoding encoding;
    // Raw link bytes without the framing STX and ETX. A row with an embedded NUL needs the
    // explicit length 15, since a plain literal would stop at the NUL.
    std::string data;
    // With GBK, the bytes D5 0D give "?<CR>": the broken lead byte must not swallow the control
    // byte after it.
    std::string line;
  } cases[] = {
      {TFiasDirection::kReceived, TFiasEncoding::kUtf8, "LS|DA250601|TI143000|",
       "FIAS< <STX>LS|DA250601|TI143000|<ETX>"},
      {TFiasDirection::kSent, TFiasEncoding::kUtf8, "LA|DA250601|TI143000|",
       "FIAS> <STX>LA|DA250601|TI143000|<ETX>"},
      {TFiasDirection::kReceived, TFiasEncoding::kUtf8, "", "FIAS< <STX><ETX>"},
      {TFiasDirection::kReceived, TFiasEncoding::kUtf8,
       std::string("KR|GNa\r\nb\0|\x7F\x1B\x02\x03", 15),
       "FIAS< <STX>KR|GNa<CR><LF>b<NUL>|<DEL><ESC><STX><ETX><ETX>"},
      {TFiasDirection::kReceived, TFiasEncoding::kGbk, "KR|GN\xD5\xC5\xC8\xFD|",
       "FIAS< <STX>KR|GN张三|<ETX>"},
      {TFiasDirection::kSent, TFiasEncoding::kCp1252, "KA|CTM\xFCller|",
       "FIAS> <STX>KA|CTMüller|<ETX>"},
      {TFiasDirection::kReceived, TFiasEncoding::kUtf8, "KR|GN\xFF\xD5|",
       "FIAS< <STX>KR|GN??|<ETX>"},
      {TFiasDirection::kReceived, TFiasEncoding::kGbk, "KR|GN\xD5\x0D|",
       "FIAS< <STX>KR|GN?<CR>|<ETX>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = FiasLogLine(c.direction, c.data, c.encoding);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(IsWellFormedUtf8(line));
  }
}

TEST(FiasLogTest, DroppedBytesOutsideARecordAreShown) {
  struct Case {
    TFiasDropReason reason;
    // Stands in for frame.Head; when empty, the line ends after the reason, with no second "：".
    std::string head;
    TFiasEncoding encoding;
    std::string line;
  } cases[] = {
      {TFiasDropReason::kOutsideRecord, "LS|DA250601|TI143000|\r\n", TFiasEncoding::kUtf8,
       "FIAS 丢弃 9 字节：记录之外的字节：LS|DA250601|TI143000|<CR><LF>"},
      {TFiasDropReason::kOutsideRecord, std::string("\x03\0\x7F", 3), TFiasEncoding::kUtf8,
       "FIAS 丢弃 9 字节：记录之外的字节：<ETX><NUL><DEL>"},
      {TFiasDropReason::kOutsideRecord, "GN\xD5\xC5", TFiasEncoding::kGbk,
       "FIAS 丢弃 9 字节：记录之外的字节：GN张"},
      {TFiasDropReason::kOutsideRecord, "", TFiasEncoding::kUtf8,
       "FIAS 丢弃 9 字节：记录之外的字节"},
      {TFiasDropReason::kUnfinished, "", TFiasEncoding::kUtf8,
       "FIAS 丢弃 9 字节：连接结束时记录不完整"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TFiasFrame frame;
    frame.Kind = TFiasFrame::TKind::kDropped;
    frame.Reason = c.reason;
    // Printed as given, not measured from Head: the 23-byte first row still reads 9.
    frame.DroppedBytes = 9;
    frame.Head = c.head;
    const std::string line = FiasDropLine(frame, c.encoding);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(IsWellFormedUtf8(line));
  }
}

}  // namespace
