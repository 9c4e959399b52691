/*
 * Checks reading and writing of FIAS records as byte strings: which fields a record yields, which
 * input is refused and with what message, and what each encoding does to text. The tests give the
 * reader the bytes between STX and ETX, mostly through Parsed, and compare the writer's output
 * with framed bytes. Round trips strip the two framing bytes from the written form before reading
 * it back. The tests share only a constant example record and that helper. Names are literals that
 * must reach the codec as UTF-8, so this source has to stay UTF-8.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextCodecUnit.h"
#include "fias/FiasCodecUnit.h"

namespace {

using TFields = std::vector<TFiasField>;

// Eleven fields after the type KR. The first two bytes of each part are the id and the rest is the
// value, so DT11:00 gives DT with 11:00, and GNDoe, J gives GN with Doe, J.
const std::string kExampleKeyRequest =
    "KR|KC2|KTN|RN305|WSFRONT1|GA250601|GD250604|DT11:00|G#48812|GNDoe, J|DA250601|TI143000|";

TFiasRecord Parsed(const std::string& data, TFiasEncoding encoding = TFiasEncoding::kUtf8) {
  TFiasRecord record{"??"};
  const TStatus read = ParseFiasRecord(data, encoding, &record);
  // EXPECT, not ASSERT: the fatal macros return without a value, which does not compile in a
  // function that returns a record.
  EXPECT_TRUE(read.IsOk()) << data << ": " << read.Message();
  return record;
}

// Fields keep the order of the wire, and unknown ids such as ZZ are kept. An empty value stays a
// field of its own, and blanks in a value are not trimmed: WS followed by one blank reads as one
// blank. The '|' after the last field may be missing.
TEST(FiasCodecTest, ReadsTypeAndFieldsAsTheyCome) {
  struct Case {
    std::string data;
    std::string type;
    // Compared as a sequence: KR|TI143000|RN305|KTN| must give TI, RN, KT in just that order.
    TFields fields;
  } cases[] = {
      {kExampleKeyRequest,
       "KR",
       {{"KC", "2"},
        {"KT", "N"},
        {"RN", "305"},
        {"WS", "FRONT1"},
        {"GA", "250601"},
        {"GD", "250604"},
        {"DT", "11:00"},
        {"G#", "48812"},
        {"GN", "Doe, J"},
        {"DA", "250601"},
        {"TI", "143000"}}},
      {"KR|TI143000|RN305|KTN|", "KR", {{"TI", "143000"}, {"RN", "305"}, {"KT", "N"}}},
      {"KR|GN|RN0101|WS |", "KR", {{"GN", ""}, {"RN", "0101"}, {"WS", " "}}},
      {"KA|ASOK|$204A1B2C3D4E580|ZZkept|A0x|",
       "KA",
       {{"AS", "OK"}, {"$2", "04A1B2C3D4E580"}, {"ZZ", "kept"}, {"A0", "x"}}},
      {"LS|", "LS", {}},
      {"LA|DA250601", "LA", {{"DA", "250601"}}},  // the last '|' missing
      {"KR|GN Doe  |", "KR", {{"GN", " Doe  "}}},
      {"KR|GNa\tb\rc\x7F|", "KR", {{"GN", "a b c "}}},  // control bytes become blanks
      {"KR|GNx=1;y|", "KR", {{"GN", "x=1;y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const TFiasRecord record = Parsed(c.data);
    EXPECT_EQ(record.Type(), c.type);
    EXPECT_EQ(record.Fields(), c.fields);
  }
}

// Find tells the two cases apart by null against a pointer to an empty string, while Value gives
// an empty string for both. Of the two RN fields the first one, 305, wins.
TEST(FiasCodecTest, FindsTheFirstFieldOfAnIdAndTellsAbsentFromEmpty) {
  const TFiasRecord record = Parsed("KR|GN|RN305|RN306|");
  ASSERT_NE(record.Find("GN"), nullptr);
  EXPECT_EQ(*record.Find("GN"), "");
  EXPECT_EQ(record.Find("GD"), nullptr);
  EXPECT_EQ(record.Value("GD"), "");
  EXPECT_EQ(record.Value("RN"), "305");
}

// Fields are counted from 1 after the type, so in KR|RN305|G| the short G is field 2, and in KR||
// the empty part is field 1. The type needs its '|' even when no field follows: LS is refused,
// while LS| reads as a record without fields.
TEST(FiasCodecTest, RefusesWhatCannotBeReadWithItsReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "记录不足 2 个字符"},
      {"K", "记录不足 2 个字符"},
      {"K\x01|", "记录类型不是 2 个可见 ASCII 字符"},
      {"K |", "记录类型不是 2 个可见 ASCII 字符"},
      {"\xD5\xC5|RN1|", "记录类型不是 2 个可见 ASCII 字符"},
      {"||RN1|", "记录类型不是 2 个可见 ASCII 字符"},
      {"LS", "记录类型后没有 |"},
      {"LSDA250601|", "记录类型后没有 |"},
      {"KR||", "第 1 个字段不足 2 个字符"},
      {"KR|RN305|G|", "第 2 个字段不足 2 个字符"},
      {"KR|R\x01"
       "305|",
       "第 1 个字段的字段名不是可见 ASCII 字符"},
      {"KR|RN1| X|", "第 2 个字段的字段名不是可见 ASCII 字符"},
      {"KR|RN1|\xD5\xC5|", "第 2 个字段的字段名不是可见 ASCII 字符"},
  };
  for (const auto& [data, reason] : cases) {
    SCOPED_TRACE(data);
    TFiasRecord record{"XX"};
    // The record holds a field besides its type, so a reader that cleared or partly filled *out
    // before failing would differ from `before`.
    record.Add("AB", "untouched");
    const TFiasRecord before = record;
    const TStatus read = ParseFiasRecord(data, TFiasEncoding::kUtf8, &record);
    EXPECT_FALSE(read.IsOk());
    EXPECT_EQ(read.Message(), reason);
    EXPECT_EQ(record, before);
  }
}

// 张三 and Müller in each encoding, read from the wire and written back.
TEST(FiasCodecTest, EachEncodingCarriesANonAsciiGuestName) {
  struct Case {
    TFiasEncoding encoding;
    std::string nameOnWire;
    std::string name;
  } cases[] = {
      {TFiasEncoding::kUtf8, "\xE5\xBC\xA0\xE4\xB8\x89", "张三"},
      {TFiasEncoding::kGbk, "\xD5\xC5\xC8\xFD", "张三"},
      {TFiasEncoding::kUtf8, "M\xC3\xBCller", "Müller"},
      {TFiasEncoding::kCp1252, "M\xFCller", "Müller"},
      {TFiasEncoding::kGb18030, "\xD5\xC5\xC8\xFD", "张三"},
      {TFiasEncoding::kBig5, "\xB3\xAF\xAA\x46", "陳東"},
      {TFiasEncoding::kCp1250, "\xA3\xF3\x64\x9F", "Łódź"},
      {TFiasEncoding::kCp1251, "\xCC\xEE\xF1\xEA\xE2\xE0", "Москва"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FiasEncodingName(c.encoding)) + " " + c.name);
    // RN follows the name, so a name that swallowed its own '|' would change the record. The data
    // ends in '|' because the writer closes each field with one, which lets the written bytes be
    // compared with the bytes read.
    const std::string data = "KR|GN" + c.nameOnWire + "|RN305|";
    const TFiasRecord record = Parsed(data, c.encoding);
    EXPECT_EQ(record.Value("GN"), c.name);
    EXPECT_EQ(WriteFiasRecord(record, c.encoding), "\x02" + data + "\x03");
  }
}

TEST(FiasCodecTest, WhatAnEncodingCannotCarryBecomesQuestionMark) {
  struct Case {
    TFiasEncoding encoding;
    std::string nameOnWire;  // as read
    std::string name;        // in the program
    std::string written;     // the name written back
  } cases[] = {
      {TFiasEncoding::kUtf8, "A\xFF\xE5\xBC", "A???", "A???"},  // not UTF-8, cut off
      {TFiasEncoding::kGbk, "A\xFF", "A?", "A?"},               // not GBK
      {TFiasEncoding::kGbk, "\xD5 ", "? ", "? "},               // lead byte without its second
      {TFiasEncoding::kCp1252, "A\x81", "A?", "A?"},            // undefined in CP1252
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nameOnWire);
    const TFiasRecord record = Parsed("KR|GN" + c.nameOnWire + "|", c.encoding);
    EXPECT_EQ(record.Value("GN"), c.name);
    // The value must be well-formed whatever came in, since the rest of the program takes it as
    // UTF-8.
    EXPECT_TRUE(IsWellFormedUtf8(record.Value("GN")));
    EXPECT_EQ(WriteFiasRecord(record, c.encoding), "\x02KR|GN" + c.written + "|\x03");
  }

  // On writing, one character gives one '?', however many UTF-8 bytes it has: the emoji is four
  // bytes and becomes a single '?'. Each encoding keeps what it can, so Big5 loses 张 but carries 三
  // as A4 54, while CP1252 and CP1250 lose both.
  TFiasRecord answer{"KA"};
  answer.Add("CT", "张三 \xF0\x9F\x98\x80");
  EXPECT_EQ(WriteFiasRecord(answer, TFiasEncoding::kCp1252), "\x02KA|CT?? ?|\x03");
  EXPECT_EQ(WriteFiasRecord(answer, TFiasEncoding::kGbk), "\x02KA|CT\xD5\xC5\xC8\xFD ?|\x03");
  EXPECT_EQ(WriteFiasRecord(answer, TFiasEncoding::kBig5), "\x02KA|CT?\xA4\x54 ?|\x03");
  EXPECT_EQ(WriteFiasRecord(answer, TFiasEncoding::kCp1250), "\x02KA|CT?? ?|\x03");
}

// A '|' or control byte in a value would end the field or the record early, so each is written as
// one blank. The choice goes by character, not by encoded byte: the 7C inside a GBK character must
// stay, while the '|' between 张 and 三 must go.
TEST(FiasCodecTest, WriterNeverBreaksTheFraming) {
  struct Case {
    TFiasEncoding encoding;
    // The value with a NUL is built with an explicit length of 6, as a plain literal would end at
    // the NUL. All six of its characters are control bytes, so six blanks are expected.
    std::string value;
    std::string written;
  } cases[] = {
      {TFiasEncoding::kUtf8, "a|b", "a b"},
      {TFiasEncoding::kUtf8, "\x02x\x03", " x "},
      {TFiasEncoding::kUtf8, std::string("\r\n\t\x7F\0\x1F", 6), "      "},
      {TFiasEncoding::kCp1252, "1|2\x03", "1 2 "},
      // 亅 is 0x81 0x7C in GBK: its second byte is '|', and it is sent whole.
      {TFiasEncoding::kGbk, "亅A",
       "\x81\x7C"
       "A"},
      {TFiasEncoding::kUtf8, "亅A", "亅A"},
      {TFiasEncoding::kGbk, "张|三", "\xD5\xC5 \xC8\xFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TFiasRecord record{"KA"};
    // AS comes after the value under test, so a value that broke out of its field would shift or
    // hide it.
    record.Add("CT", c.value).Add("AS", "OK");
    const std::string wire = WriteFiasRecord(record, c.encoding);
    EXPECT_EQ(wire, "\x02KA|CT" + c.written + "|ASOK|\x03");
    // Read back, the fields are the ones written, the unsafe parts as blanks.
    // 亅 is read back as itself.
    const TFiasRecord back = Parsed(wire.substr(1, wire.size() - 2), c.encoding);
    // Exactly two fields: a '|' that got through as a separator would make a third or have the
    // read refused.
    ASSERT_EQ(back.Fields().size(), 2u);
    EXPECT_EQ(back.Value("AS"), "OK");
  }
}

// Names whose characters end in the byte '|' (0x7C) in a multi-byte encoding:
// the field goes on to the next '|' that is a character of its own.
TEST(FiasCodecTest, ASecondByteThatIsABarIsPartOfItsCharacter) {
  struct Case {
    TFiasEncoding encoding;
    // In 83 7C D9 7C DF 7C each 7C is the second byte of a pair, so the whole run is one name of
    // three characters. Only the '|' that `data` adds after it ends the field.
    std::string nameOnWire;
    std::string name;
  } cases[] = {
      {TFiasEncoding::kGbk, "\xCD\xF5\xAC\x7C", "王瑋"},
      {TFiasEncoding::kGbk, "\xEA\x90\x96\x7C\xB7\xBD", "陳東方"},
      {TFiasEncoding::kGbk, "\x83\x7C\xD9\x7C\xDF\x7C", "億質遼"},
      {TFiasEncoding::kGb18030, "\xCD\xF5\xAC\x7C", "王瑋"},
      // A four-byte character, then one whose second byte is '|'.
      {TFiasEncoding::kGb18030, "\x94\x39\xFC\x36\x96\x7C", "😀東"},
      {TFiasEncoding::kBig5, "\xA5\x7C\xA4\xE8", "四方"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FiasEncodingName(c.encoding)) + " " + c.name);
    const std::string data = "KR|GN" + c.nameOnWire + "|RN305|KTN|";
    const TFiasRecord record = Parsed(data, c.encoding);
    // All three fields are compared, because a split inside the name would cut it short and start
    // a false field with the bytes after it.
    EXPECT_EQ(record.Fields(), (TFields{{"GN", c.name}, {"RN", "305"}, {"KT", "N"}}));
    EXPECT_EQ(WriteFiasRecord(record, c.encoding), "\x02" + data + "\x03");
  }
  // A lead byte and a '|' that code page 936 leaves undefined are undecodable.
  EXPECT_EQ(Parsed("KR|GN\xA1|RN305|", TFiasEncoding::kGbk).Fields(), (TFields{{"GN", "??RN305"}}));
  // The last field may end in such a character without its '|'.
  EXPECT_EQ(Parsed("KR|RN305|GN\xCD\xF5\xAC\x7C", TFiasEncoding::kGbk).Value("GN"), "王瑋");
  // One-byte encodings and UTF-8 split at every '|'.
  EXPECT_EQ(Parsed("KR|GN\xEC|RN305|", TFiasEncoding::kCp1251).Fields(),
            (TFields{{"GN", "м"}, {"RN", "305"}}));
}

// Equality after a round trip holds only for values the encoding can carry and that hold no '|' or
// control byte, which is why the name varies with the encoding. The empty $2 and the blanks around
// 48812 must come back as they were.
TEST(FiasCodecTest, RecordsRoundTripInEachEncoding) {
  // René: in GBK, CP1252 and UTF-8 alike; each other encoding with a name of its script.
  const std::pair<TFiasEncoding, std::string> names[] = {
      {TFiasEncoding::kUtf8, "Ren\xC3\xA9"},   {TFiasEncoding::kGbk, "Ren\xC3\xA9"},
      {TFiasEncoding::kCp1252, "Ren\xC3\xA9"}, {TFiasEncoding::kGb18030, "王瑋 René"},
      {TFiasEncoding::kBig5, "陳東方"},        {TFiasEncoding::kCp1250, "Łódź René"},
      {TFiasEncoding::kCp1251, "Москва"},
  };
  for (const auto& [encoding, name] : names) {
    SCOPED_TRACE(FiasEncodingName(encoding));
    TFiasRecord record{"KZ"};
    record.Add("AS", "OK")
        .Add("CT", "Card read")
        .Add("GN", name)
        .Add("RN", "0101")
        .Add("DT", "11:00")
        .Add("$2", "")
        .Add("G#", " 48812 ");
    const std::string wire = WriteFiasRecord(record, encoding);
    // Stops here on a shorter result: size() is unsigned, so size() - 2 would wrap to a huge
    // length and substr(1) could throw on an empty string.
    ASSERT_GE(wire.size(), 2u);
    EXPECT_EQ(Parsed(wire.substr(1, wire.size() - 2), encoding), record);
  }
}

TEST(FiasCodecTest, EncodingNames) {
  const std::pair<std::string, TFiasEncoding> good[] = {
      {"UTF-8", TFiasEncoding::kUtf8},      {"utf-8", TFiasEncoding::kUtf8},
      {"GBK", TFiasEncoding::kGbk},         {"gbk", TFiasEncoding::kGbk},
      {"CP1252", TFiasEncoding::kCp1252},   {"Cp1252", TFiasEncoding::kCp1252},
      {"GB18030", TFiasEncoding::kGb18030}, {"gb18030", TFiasEncoding::kGb18030},
      {"BIG5", TFiasEncoding::kBig5},       {"Big5", TFiasEncoding::kBig5},
      {"CP1250", TFiasEncoding::kCp1250},   {"cp1250", TFiasEncoding::kCp1250},
      {"CP1251", TFiasEncoding::kCp1251},   {"CP1251", TFiasEncoding::kCp1251},
  };
  for (const auto& [name, encoding] : good) {
    TFiasEncoding read = TFiasEncoding::kUtf8;
    EXPECT_TRUE(TryParseFiasEncoding(name, &read)) << name;
    EXPECT_EQ(read, encoding) << name;
  }
  // Only the exact names are taken, apart from letter case: a missing hyphen, a leading blank or a
  // bare number is refused, and so are GB2312 and Latin1.
  for (const std::string name : {"", "UTF8", " GBK", "GB2312", "Latin1", "1252"}) {
    // Starts from a value other than the first enumerator, so a reader that reset *out to kUtf8
    // before refusing would be noticed.
    TFiasEncoding read = TFiasEncoding::kCp1252;
    EXPECT_FALSE(TryParseFiasEncoding(name, &read)) << name;
    EXPECT_EQ(read, TFiasEncoding::kCp1252) << name;
  }
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kUtf8), "UTF-8");
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kGbk), "GBK");
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kCp1252), "CP1252");
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kGb18030), "GB18030");
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kBig5), "BIG5");
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kCp1250), "CP1250");
  EXPECT_EQ(FiasEncodingName(TFiasEncoding::kCp1251), "CP1251");
}

// The constructor and Add apply the same rule to a type and an id: exactly two visible ASCII
// characters, neither of them '|'. The writer can therefore rely on it and need not check again.
TEST(FiasCodecTest, RecordsRefuseTypesAndIdsThatCannotBeWritten) {
  for (const std::string bad : {"", "K", "KRX", "K|", "K ", "\xD5\xC5"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TFiasRecord{bad}, std::invalid_argument);
    TFiasRecord record{"KA"};
    EXPECT_THROW(record.Add(bad, "x"), std::invalid_argument);
    // A refused Add must leave nothing behind, not even an empty field.
    EXPECT_TRUE(record.Fields().empty());
  }
}

}  // namespace
