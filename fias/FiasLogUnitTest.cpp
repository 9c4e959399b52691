#include <string>

#include <gtest/gtest.h>

#include "common/TextCodecUnit.h"
#include "fias/FiasLogUnit.h"

namespace {

TEST(FiasLogTest, OneRecordIsOneReadableLine) {
  struct Case {
    TFiasDirection direction;
    TFiasEncoding encoding;
    std::string data;
    std::string line;
  } cases[] = {
      {TFiasDirection::Received, TFiasEncoding::Utf8, "LS|DA250601|TI143000|",
       "FIAS< <STX>LS|DA250601|TI143000|<ETX>"},
      {TFiasDirection::Sent, TFiasEncoding::Utf8, "LA|DA250601|TI143000|",
       "FIAS> <STX>LA|DA250601|TI143000|<ETX>"},
      {TFiasDirection::Received, TFiasEncoding::Utf8, "", "FIAS< <STX><ETX>"},
      {TFiasDirection::Received, TFiasEncoding::Utf8,
       std::string("KR|GNa\r\nb\0|\x7F\x1B\x02\x03", 15),
       "FIAS< <STX>KR|GNa<CR><LF>b<NUL>|<DEL><ESC><STX><ETX><ETX>"},
      {TFiasDirection::Received, TFiasEncoding::Gbk, "KR|GN\xD5\xC5\xC8\xFD|",
       "FIAS< <STX>KR|GN张三|<ETX>"},
      {TFiasDirection::Sent, TFiasEncoding::Cp1252, "KA|CTM\xFCller|",
       "FIAS> <STX>KA|CTMüller|<ETX>"},
      {TFiasDirection::Received, TFiasEncoding::Utf8, "KR|GN\xFF\xD5|", "FIAS< <STX>KR|GN??|<ETX>"},
      {TFiasDirection::Received, TFiasEncoding::Gbk, "KR|GN\xD5\x0D|",
       "FIAS< <STX>KR|GN?<CR>|<ETX>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = FiasLogLine(c.direction, c.data, c.encoding);
    EXPECT_EQ(line, c.line);
    EXPECT_TRUE(IsWellFormedUtf8(line));
  }
}

}  // namespace
