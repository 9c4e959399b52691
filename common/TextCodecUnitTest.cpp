#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextCodecUnit.h"

namespace {

TEST(TextCodecTest, ChineseRoundTripsThroughGbk) {
  const std::string text = "新建房间 0305 青禾Tavo门锁接口，卡号为：";
  const std::string gbk = Utf8ToGbk(text);
  EXPECT_EQ(gbk.substr(0, 8), "\xD0\xC2\xBD\xA8\xB7\xBF\xBC\xE4");  // 新建房间
  EXPECT_EQ(GbkToUtf8(gbk), text);
  EXPECT_EQ(ThroughGbk(text), text);
}

TEST(TextCodecTest, WhatGbkCannotHoldBecomesQuestionMark) {
  struct Case {
    std::string in;
    std::string through;
  } cases[] = {
      {"plain ascii\r\n", "plain ascii\r\n"},
      {"a\xF0\x9F\x98\x80z", "a?z"},  // emoji
      {"\xEA\xB0\x80", "?"},          // Hangul
      {"\xC3\xA9", "\xC3\xA9"},       // é is in GBK
      {"\xC2\xA9", "?"},              // © is not
      {"x\xFFy", "x?y"},              // not UTF-8 at all
      {"x\xE6\x96", "x?"},            // cut-off sequence at the end
      {"\xC0\xAF", "??"},             // overlong '/'
      {"\xED\xA0\x80", "???"},        // surrogate
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThroughGbk(c.in), c.through) << c.in;
    EXPECT_TRUE(IsWellFormedUtf8(ThroughGbk(c.in)));
  }
}

TEST(TextCodecTest, BytesThatAreNotGbkBecomeQuestionMark) {
  EXPECT_EQ(GbkToUtf8("ab\xFF"), "ab?");
  EXPECT_EQ(GbkToUtf8("\xD0"), "?");             // lead byte without its trail byte
  EXPECT_EQ(GbkToUtf8("\x80"), "\xE2\x82\xAC");  // code page 936 maps 0x80 to the euro sign
  EXPECT_TRUE(IsWellFormedUtf8(GbkToUtf8("\x81\x20\xFE\xFF\xA1")));
}

TEST(TextCodecTest, EachFurtherCodePageCarriesItsScriptAndMarksTheRest) {
  const struct {
    TCodePage page;
    std::string text;   // UTF-8
    std::string bytes;  // in the code page
  } roundTrips[] = {
      {TCodePage::kGb18030, "张三😀", "\xD5\xC5\xC8\xFD\x94\x39\xFC\x36"},
      {TCodePage::kBig5, "陳東方", "\xB3\xAF\xAA\x46\xA4\xE8"},
      {TCodePage::kBig5, "四", "\xA5\x7C"},
      {TCodePage::kCp1250, "Łódź", "\xA3\xF3\x64\x9F"},
      {TCodePage::kCp1251, "Москва", "\xCC\xEE\xF1\xEA\xE2\xE0"},
  };
  for (const auto& c : roundTrips) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utf8ToCodePage(c.text, c.page), c.bytes);
    EXPECT_EQ(CodePageToUtf8(c.bytes, c.page), c.text);
  }
  const struct {
    TCodePage page;
    std::string text;
    std::string bytes;
  } lossy[] = {
      {TCodePage::kBig5, "a张", "a?"},  // simplified: not in Big5
      {TCodePage::kCp1250, "Ж", "?"},
      {TCodePage::kCp1251, "ł\xFF", "??"},
  };
  for (const auto& c : lossy) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Utf8ToCodePage(c.text, c.page), c.bytes);
  }
  EXPECT_EQ(CodePageToUtf8("\xA4", TCodePage::kBig5), "?");  // lead byte without its trail
  EXPECT_TRUE(IsWellFormedUtf8(CodePageToUtf8("\x81\x30\xFF\x84", TCodePage::kGb18030)));
}

TEST(TextCodecTest, WesternTextRoundTripsThroughCp1252) {
  const std::string text =
      "Caf\xC3\xA9 M\xC3\xBCller \xE2\x82\xAC 5, \xC5\xB8";  // Café Müller € 5, Ÿ
  const std::string cp1252 = Utf8ToCp1252(text);
  EXPECT_EQ(cp1252, "Caf\xE9 M\xFCller \x80 5, \x9F");
  EXPECT_EQ(Cp1252ToUtf8(cp1252), text);
}

TEST(TextCodecTest, WhatCp1252CannotCarryBecomesQuestionMark) {
  const std::pair<std::string, std::string> toCp1252[] = {
      {"\xE5\xBC\xA0\xE4\xB8\x89", "??"},  // 张三
      {"a\xF0\x9F\x98\x80z", "a?z"},       // emoji
      {"\xC2\x81", "?"},                   // U+0081, a control CP1252 has no byte for
      {"x\xFFy", "x?y"},                   // not UTF-8 at all
      {"x\xC3", "x?"},                     // cut-off sequence at the end
      {std::string("a\0\x1F|", 4), std::string("a\0\x1F|", 4)},
  };
  for (const auto& [utf8, cp1252] : toCp1252) EXPECT_EQ(Utf8ToCp1252(utf8), cp1252) << utf8;

  const std::pair<std::string, std::string> fromCp1252[] = {
      {"\x81\x8D\x8F\x90\x9D", "?????"},  // the five undefined bytes
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
      {"plain\r\n", "plain\r\n"},
  };
  for (const auto& [cp1252, utf8] : fromCp1252) {
    EXPECT_EQ(Cp1252ToUtf8(cp1252), utf8) << cp1252;
    EXPECT_TRUE(IsWellFormedUtf8(Cp1252ToUtf8(cp1252)));
  }
}

// Long texts are converted a piece at a time; whatever lies where one piece
// ends must come out as it does in a short text.
TEST(TextCodecTest, LongTextsConvertAsShortOnesWhereverACharacterFalls) {
  struct Case {
    std::string piece;     // UTF-8, put after a run of 'a's of every length
    std::string gbk;       // what it becomes in GBK when followed by "b"
    std::string gbkAtEnd;  // ... and at the end of the text
  } cases[] = {
      {"\xE6\x88\xBF", "\xB7\xBF", "\xB7\xBF"},  // 房
      {"\xF0\x9F\x98\x80", "?", "?"},            // emoji
      {"\xE6\x88", "??", "?"},                   // cut-off sequence
      {"\x80\x80", "??", "??"},                  // stray continuation bytes
      {"\xC0\xAF", "??", "??"},                  // overlong '/'
  };
  for (const Case& c : cases) {
    for (size_t run = 0; run < 400; ++run) {
      SCOPED_TRACE(testing::Message() << c.piece << " after " << run << " bytes");
      const std::string head = "\xE5\x8D\xA1" + std::string(run, 'a');  // 卡 and the run
      const std::string headGbk = "\xBF\xA8" + std::string(run, 'a');
      ASSERT_EQ(Utf8ToGbk(head + c.piece + "b"), headGbk + c.gbk + "b");
      ASSERT_EQ(Utf8ToGbk(head + c.piece), headGbk + c.gbkAtEnd);
    }
  }

  std::string emoji;
  std::string chinese;
  for (int i = 0; i < 5000; ++i) {
    emoji += "\xF0\x9F\x98\x80";
    chinese += "\xE6\x88\xBF";
  }
  EXPECT_EQ(Utf8ToGbk(emoji), std::string(5000, '?'));
  EXPECT_EQ(Utf8ToCp1252(emoji), std::string(5000, '?'));
  EXPECT_EQ(ThroughGbk(chinese), chinese);
  EXPECT_EQ(Utf8ToCp1252(chinese), std::string(5000, '?'));
}

TEST(TextCodecTest, RepairedUtf8KeepsGoodSequencesAndMarksEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"\xE8\xAF\xBB\xE5\x8D\xA1 ok", "\xE8\xAF\xBB\xE5\x8D\xA1 ok"},  // 读卡 ok
      {"ok\xFE", "ok?"},
      {"\xE8\xAF|", "??|"},           // cut-off sequence before a separator
      {"\xC0\xAF", "??"},             // overlong '/'
      {"\xED\xA0\x80", "???"},        // surrogate
      {"\xF4\x90\x80\x80", "????"},   // above U+10FFFF
      {"\x80\xC3\xA9", "?\xC3\xA9"},  // stray continuation byte, then é
  };
  for (const auto& [bytes, repaired] : cases) {
    EXPECT_EQ(RepairedUtf8(bytes), repaired) << bytes;
    EXPECT_TRUE(IsWellFormedUtf8(RepairedUtf8(bytes)));
  }
}

TEST(TextCodecTest, WellFormedUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"abc", true},
      {"读卡成功", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xC3", false},
      {"\xE8\xAF", false},
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
      {"ok\xFE", false},
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(IsWellFormedUtf8(bytes), ok) << bytes;
}

TEST(TextCodecTest, ThreadsConvertIndependently) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&wrong, i] {
      const std::string text = "房间" + std::to_string(i) + "发卡成功";
      for (int n = 0; n < 2000; ++n) {
        if (GbkToUtf8(Utf8ToGbk(text)) != text) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
