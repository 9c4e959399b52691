/*
 * Pins down how a request document becomes a job name and a list of fields addressed by position,
 * and how field text reads as a date-time or a Boolean. Most tests walk a table of cases: each row
 * is parsed into a fresh TDoorlockRequest, and the result is compared through the public
 * accessors. One sample request with eleven fields is shared by several tests, so its field count
 * and order matter beyond the row that lists them. The Boolean test needs no request, since
 * ReadBooleanText takes the bare text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/DoorlockRequestUnit.h"

namespace {

using TFields = std::vector<std::string>;

// Gathers the fields through FieldCount and Field, so one comparison with an expected list checks
// number, order and content together.
TFields FieldsOf(const TDoorlockRequest& request) {
  TFields fields;
  for (int i = 0; i < request.FieldCount(); ++i) fields.push_back(request.Field(i));
  return fields;
}

struct TDocumentCase {
  const char* name;
  std::string document;
  std::string jobType;
  TFields fields;
};

// Its eleven children fill positions 0 to 10, with arrival date and time next to each other at 6
// and 7. Adding or removing a child also moves the bounds that AddressesFieldsByPositionOnly
// checks.
const std::string kCompactIssue =
    "<Request type=\"IssueCard\"><Id>0</Id><Reg>R1</Reg><B>01</B><F>02</F><Room>0305</Room>"
    "<Guest>张三</Guest><InD>2008-08-08</InD><InT>14:00:00</InT><OutD>2008-08-10</OutD>"
    "<OutT>12:00:00</OutT><Copy>0</Copy></Request>";

// Holds for the compact and the pretty-printed document alike, because a blank run between two
// children is dropped and takes no position.
const TFields kIssueFields = {"0",          "R1",       "01",         "02",       "0305", "张三",
                              "2008-08-08", "14:00:00", "2008-08-10", "12:00:00", "0"};

TEST(DoorlockRequestTest, ReadsFieldsByPositionUnderTheCountingRules) {
  // A text run counts only once an element, comment or CDATA section has come before it: in
  // "<r>lead<a>0</a>x</r>" the run "lead" is discarded and "x" becomes position 1. Inside a child,
  // nested elements and comments end a run but add nothing, so 12, 34 and 5 join to "12345".
  const std::vector<TDocumentCase> cases = {
      {"compact", kCompactIssue, "IssueCard", kIssueFields},
      {"pretty-printed reads as compact",
       "<?xml version=\"1.0\"?>\r\n<Request type=\"IssueCard\">\r\n  <Id>0</Id>\r\n"
       "  <Reg>R1</Reg>\n\t<B>01</B>\n  <F>02</F>\n  <Room>0305</Room>\n  <Guest>张三</Guest>\n"
       "  <InD>2008-08-08</InD>\n  <InT>14:00:00</InT>\n  <OutD>2008-08-10</OutD>\n"
       "  <OutT>12:00:00</OutT>\n  <Copy>0</Copy>\n</Request>\r\n",
       "IssueCard", kIssueFields},
      {"a comment shifts every later field",
       "<r><a>0</a><!-- note --><b>R1</b><c/></r>",
       "",
       {"0", " note ", "R1", ""}},
      {"a line break inside an element stays",
       "<r><a>0</a><b>0305\r\n</b><c>\n  x  \n</c></r>",
       "",
       {"0", "0305\r\n", "\n  x  \n"}},
      {"text runs after a child count, blanks between children do not",
       "<r><a>0</a>tail <b>1</b>\r\n  <c>2</c> more </r>",
       "",
       {"0", "tail ", "1", "2", " more "}},
      {"leading root text takes no position", "<r>lead<a>0</a>x</r>", "", {"0", "x"}},
      {"text alone is the root's own text", "<r type=\"ReadCard\">just text</r>", "ReadCard", {}},
      {"CDATA takes a position and stays literal",
       "<r>lead<![CDATA[<x>&amp;]]><b><![CDATA[c&lt;]]>d&lt;</b></r>",
       "",
       {"<x>&amp;", "c&lt;d<"}},
      {"a comment is literal", "<r><!--a&amp;b--></r>", "", {"a&amp;b"}},
      {"processing instructions take no position and do not split text",
       "<r><a>0</a><?pi x?><b>1</b>x<?pi?>y<c>a<?pi?>b</c></r>",
       "",
       {"0", "1", "xy", "ab"}},
      {"nested elements do not add to the value",
       "<r><a>12<n>x</n>34<!--c-->5</a><b><n>only nested</n></b></r>",
       "",
       {"12345", ""}},
      {"blank and empty values stay", "<r><a>  </a><b></b><c/></r>", "", {"  ", "", ""}},
      {"names of the root and children play no part",
       "<!--first--><Anything TYPE=\"EraseCard\"><x>1</x><y>2</y></Anything><Second/>",
       "EraseCard",
       {"1", "2"}},
      {"a declared encoding is ignored",
       "<?xml version=\"1.0\" encoding=\"GBK\"?><r type=\"ReadCard\"><a>房间</a></r>",
       "ReadCard",
       {"房间"}},
      {"characters GBK cannot hold read as ?", "<r><a>þ😀é</a></r>", "", {"??é"}},
  };
  for (const TDocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDoorlockRequest request;
    // A failed parse ends the whole test here, leaving later rows unrun, whereas the EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(request.Parse(c.document));
    EXPECT_EQ(request.JobType(), c.jobType);
    EXPECT_EQ(FieldsOf(request), c.fields);
  }
}

TEST(DoorlockRequestTest, ResolvesOnlyTheReferencesItKnows) {
  struct TCase {
    const char* written;
    std::string value;
  };
  // Output is not scanned again: "&#38;#65;" yields '&' from its first five characters, and the
  // remaining "#65;" is copied as plain text. A reference that fails at any point is copied whole,
  // as with "&#x4G;", where the digit run stops at 'G' instead of ';'.
  const std::vector<TCase> cases = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#0065;", "A"},
      {"&#1;", "\x01"},
      {"&#233;", "é"},   // in GBK
      {"&#254;", "?"},   // þ is not in GBK
      {"&#0;", "&#0;"},  // outside 1..254: as written
      {"&#255;", "&#255;"},
      {"&#x100;", "&#x100;"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&unknown;", "&unknown;"},
      {"&LT;", "&LT;"},
      {"a & b", "a & b"},
      {"&amp", "&amp"},
      {"&#;&#x;&#65", "&#;&#x;&#65"},
      {"&#x4G;", "&#x4G;"},
      {"&amp;lt;", "&lt;"},  // resolved once only
      {"&#38;#65;", "&#65;"},
      {" &#32; ", "   "},  // nothing is trimmed
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.written);
    TDoorlockRequest request;
    // Puts the same text in three places: an element, a run directly under the root and a CDATA
    // section. The comment in between gives the run a preceding node and a position of its own.
    // The row " &#32; " survives as a root run because blankness is judged before references are
    // resolved, when the '&' is still there.
    ASSERT_TRUE(request.Parse(std::string("<r><a>") + c.written + "</a><!--x-->" + c.written +
                              "<b><![CDATA[" + c.written + "]]></b></r>"));
    // Element text and a text run are resolved; CDATA is not.
    EXPECT_EQ(FieldsOf(request), (TFields{c.value, "x", c.value, c.written}));
  }
}

TEST(DoorlockRequestTest, FindsTypeInAnyLetterCaseAndTrimsIt) {
  // References are resolved before trimming, so the line feed and blank written as "&#10;" and
  // "&#32;" are removed too, while a blank inside the name stays. Attributes are tried in document
  // order, which is why "Type" wins over a later exact "type".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<r type=\"IssueCard\"/>", "IssueCard"},
      {"<r TYPE=\"IssueCard\"/>", "IssueCard"},
      {"<r tYpE=\"ReadCard\"/>", "ReadCard"},
      {"<r type=\" IssueCard \"/>", "IssueCard"},
      {"<r type=\"\t\r\nEraseCard\x01 \"/>", "EraseCard"},
      {"<r type=\"&#10;Issue&#67;ard&#32;\"/>", "IssueCard"},
      {"<r type=\"Issue Card\"/>", "Issue Card"},
      {"<r type=\"issuecard\"/>", "issuecard"},  // the handler compares with case
      {"<r kind=\"x\" Type=\"ReadCard\" type=\"EraseCard\"/>", "ReadCard"},  // the first one
      {"<r/>", ""},
      {"<r types=\"IssueCard\"/>", ""},
      {"<r><type>IssueCard</type></r>", ""},
  };
  for (const auto& [document, jobType] : cases) {
    SCOPED_TRACE(document);
    TDoorlockRequest request;
    ASSERT_TRUE(request.Parse(document));
    EXPECT_EQ(request.JobType(), jobType);
  }
}

TEST(DoorlockRequestTest, RefusesTextWithoutAWellFormedRoot) {
  // The last row has a complete first element and is still refused, since the parser reads the
  // text to its end and meets the unclosed second one.
  const std::vector<std::string> refused = {
      "",
      " \r\n",
      "IssueCard",
      "<!-- only a comment -->",
      "<r type=\"IssueCard\">",
      "<r><a>0</r>",
      "<r><a>0</b></r>",
      "<r type=IssueCard/>",
      "<r><a>1 < 2</a></r>",
      "<r/><s>",
  };
  for (const std::string& document : refused) {
    SCOPED_TRACE(document);
    TDoorlockRequest request;
    // Loads a job name and eleven fields first, so the empty results below prove that a refused
    // text clears the earlier state.
    ASSERT_TRUE(request.Parse(kCompactIssue));
    EXPECT_FALSE(request.Parse(document));
    EXPECT_EQ(request.JobType(), "");  // nothing left from the earlier parse
    EXPECT_EQ(request.FieldCount(), 0);
  }
}

TEST(DoorlockRequestTest, AddressesFieldsByPositionOnly) {
  TDoorlockRequest request;
  ASSERT_TRUE(request.Parse(kCompactIssue));
  EXPECT_FALSE(request.HasField(-1));
  EXPECT_TRUE(request.HasField(0));
  EXPECT_TRUE(request.HasField(10));
  EXPECT_FALSE(request.HasField(11));
  EXPECT_EQ(request.Field(11), "");
  EXPECT_EQ(request.Field(-1), "");
}

TEST(DoorlockRequestTest, ReadsADateTimeFromTwoFields) {
  TDateTime expected = 0;
  ASSERT_TRUE(TryEncodeDateTime({2008, 8, 8, 14, 0, 0, 0}, &expected));
  struct TCase {
    std::string date;
    std::string time;
    bool reads;
  };
  // The two fields are joined with one blank before reading. A full date-time in the first field
  // with an empty second one therefore reads as "2008-08-08 14:00:00 ", and two empty fields give
  // a lone blank, which does not read.
  const std::vector<TCase> cases = {
      {"2008-08-08", "14:00:00", true},     {"2008-8-8", "14:00", true},
      {"\n2008-08-08\n", " 14:0:0 ", true}, {"2008-02-30", "14:00:00", false},
      {"2008-08-08", "24:00:00", false},    {"2008/08/08", "14:00:00", false},
      {"2008-08-08 14:00:00", "", true},    {"", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.date + "|" + c.time);
    TDoorlockRequest request;
    ASSERT_TRUE(request.Parse("<r><a>" + c.date + "</a><b>" + c.time + "</b></r>"));
    // Preset to a value no row expects from a successful read, so a failed read that wrote to the
    // output would show.
    TDateTime t = -1;
    EXPECT_EQ(request.TryReadDateTime(0, &t), c.reads);
    EXPECT_EQ(t, c.reads ? expected : -1);
    EXPECT_FALSE(request.TryReadDateTime(1, &t));  // position 2 is missing
  }
}

TEST(DoorlockRequestTest, ReadsBooleanText) {
  const std::vector<std::string> trueTexts = {"1",    "-1",   "2.5",   "+3",          ".5",
                                              "3.",   "007",  "0.001", "true",        "TRUE",
                                              "True", "tRuE", " 1 ",   "\r\n\ttrue\n"};
  // A sign is dropped first, then digits with at most one point count as a number, true when some
  // digit is not 0. "1e3" and "1.2.3" break off at 'e' and at the second point, and "." has no
  // digit, so these fall through to the comparison with "true" and read as false.
  const std::vector<std::string> falseTexts = {"0", "-0", "0.0", "+.0", "false", "FALSE", "False",
                                               "",  " ",  "yes", "Y",   "1e3",   "0x1",   "1.2.3",
                                               ".", "-",  "+",   "t",   "truee", "1 1",   "１"};
  // The brackets in the message make leading and trailing blanks of a failing text visible.
  for (const std::string& text : trueTexts)
    EXPECT_TRUE(ReadBooleanText(text)) << "[" << text << "]";
  for (const std::string& text : falseTexts) {
    EXPECT_FALSE(ReadBooleanText(text)) << "[" << text << "]";
  }
}

}  // namespace
