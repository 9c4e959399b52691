/*
 * Pins down the address parser, its inverse and the peer list at their edges. The first test feeds
 * good and bad quads to the parser; the others go through TPeerAddressList::Parse and then ask
 * Allows about addresses inside and just outside each range. Failing input is checked twice over:
 * for the exact message and for an output left untouched.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/PeerAddressListUnit.h"

namespace {

// Turns the quads in the tables into addresses; a misspelt one fails the test with its text shown.
uint32_t Ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(TryParseIPv4Address(text, &address)) << text;
  return address;
}

TEST(IPv4AddressTest, DottedQuadsReadStrictly) {
  const struct {
    const char* text;
    uint32_t address;
  } good[] = {
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"127.0.0.2", 0x7F000002},
      {"192.168.10.5", 0xC0A80A05},
      {"10.0.100.200", 0x0A0064C8},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    uint32_t address = 1;
    ASSERT_TRUE(TryParseIPv4Address(c.text, &address));
    EXPECT_EQ(address, c.address);
    // The parser accepts only one spelling of each address, so formatting the result must give
    // back the very same text.
    EXPECT_EQ(IPv4AddressText(address), c.text);
  }
  // Grouped around wrong part counts, leading zeros, stray dots, blanks, signs and names. A prefix
  // or a port is refused as well, because the last part then holds more than digits. One entry
  // starts with a full-width digit, which looks like a 1 but is not an ASCII digit.
  const char* bad[] = {
      "",           "256.1.1.1",  "1.2.3.256",    "1.2.3",         "1.2.3.4.5",
      "01.2.3.4",  // a leading zero reads as octal to the C library: refused
      "1.2.3.04",   "00.0.0.0",   "1.2.3.",       ".1.2.3",        "1..2.3",
      " 1.2.3.4",   "1.2.3.4 ",   "+1.2.3.4",     "1.-2.3.4",      "1234.1.1.1",
      "0x7f.0.0.1", "localhost",  "host.example", "pms.hotel.lan", "1.2.3.4/32",
      "::1",        "1.2.3.4:80", "１.2.3.4",     "4294967295",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // A marker value: any write before the parser gives up, such as after three good parts, would
    // change it.
    uint32_t address = 7;
    EXPECT_FALSE(TryParseIPv4Address(text, &address));
    EXPECT_EQ(address, 7u);  // unchanged
  }
}

TEST(PeerAddressListTest, EntriesCoverExactlyTheirAddresses) {
  const struct {
    const char* text;
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  } cases[] = {
      {"192.168.10.5, 10.1.0.0/16",
       {"192.168.10.5", "10.1.0.0", "10.1.255.255"},
       {"192.168.10.4", "192.168.10.6", "10.0.255.255", "10.2.0.0"}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"9.255.255.255", "11.0.0.0"}},
      {"1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5", "1.2.3.3"}},
      {"127.0.0.2/31", {"127.0.0.2", "127.0.0.3"}, {"127.0.0.1", "127.0.0.4"}},
      {"128.0.0.0/1", {"128.0.0.0", "255.255.255.255"}, {"127.255.255.255", "0.0.0.0"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255", "127.0.0.1"}, {}},
      {" \t127.0.0.3 ,127.0.0.1\t", {"127.0.0.3", "127.0.0.1"}, {"127.0.0.2"}},
      {"10.0.0.0/8,10.1.0.0/16", {"10.1.2.3", "10.9.9.9"}, {"11.1.2.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TPeerAddressList list;
    const TStatus parsed = TPeerAddressList::Parse(c.text, &list);
    ASSERT_TRUE(parsed.IsOk()) << parsed.Message();
    EXPECT_FALSE(list.Empty());
    for (const char* a : c.allowed) EXPECT_TRUE(list.Allows(Ip(a))) << a;
    for (const char* a : c.refused) EXPECT_FALSE(list.Allows(Ip(a))) << a;
  }
}

// Blank text reads without error, unlike a lone comma, and the resulting list has no entry to
// match, so even address 0 is allowed.
TEST(PeerAddressListTest, AnEmptyListAllowsAnyone) {
  for (const char* text : {"", "   ", "\t \t"}) {
    TPeerAddressList list;
    ASSERT_TRUE(TPeerAddressList::Parse(text, &list).IsOk()) << '"' << text << '"';
    EXPECT_TRUE(list.Empty());
    EXPECT_TRUE(list.Allows(Ip("203.0.113.7")));
    EXPECT_TRUE(list.Allows(0));
  }
}

TEST(PeerAddressListTest, EntriesThatDoNotReadAreRefusedByName) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"256.1.1.1", "“256.1.1.1”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"192.168.10.5, 10.0.0.0/33",
       "“10.0.0.0/33”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"10.0.0.0/", "“10.0.0.0/”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"1.2.3", "“1.2.3”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"pms.hotel.lan", "“pms.hotel.lan”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"01.2.3.4", "“01.2.3.4”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"10.0.0.0/08", "“10.0.0.0/08”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"10.0.0.0/-1", "“10.0.0.0/-1”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"10.0.0.0 /8", "“10.0.0.0 /8”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"10.0.0.0/8/8", "“10.0.0.0/8/8”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"1.2.3.4 5.6.7.8",
       "“1.2.3.4 5.6.7.8”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"1.2.3.4;5.6.7.8",
       "“1.2.3.4;5.6.7.8”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      {"::1", "“::1”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16"},
      // A range is written as its network, never widened from a host address.
      {"10.1.2.3/16", "“10.1.2.3/16”的主机位不为 0，网段应写作 10.1.0.0/16"},
      {"192.168.10.5/24", "“192.168.10.5/24”的主机位不为 0，网段应写作 192.168.10.0/24"},
      {"0.0.0.1/0", "“0.0.0.1/0”的主机位不为 0，网段应写作 0.0.0.0/0"},
      // Empty entries: a list of commas must not read as "anyone".
      {",", "逗号之间缺少地址"},
      {"1.2.3.4,", "逗号之间缺少地址"},
      {",1.2.3.4", "逗号之间缺少地址"},
      {"1.2.3.4, ,5.6.7.8", "逗号之间缺少地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TPeerAddressList list;
    // Fills the list with one known address first, so that the checks after the failed parse can
    // tell an untouched list from one that was cleared or partly filled.
    ASSERT_TRUE(TPeerAddressList::Parse("127.0.0.9", &list).IsOk());
    const TStatus parsed = TPeerAddressList::Parse(c.text, &list);
    ASSERT_FALSE(parsed.IsOk());
    EXPECT_EQ(parsed.Message(), c.message);
    // The list is left as it was.
    ASSERT_EQ(list.Ranges().size(), 1u);
    EXPECT_TRUE(list.Allows(Ip("127.0.0.9")));
    // An emptied list would allow this address too, so the refusal shows that the old entry is
    // still in force.
    EXPECT_FALSE(list.Allows(Ip("127.0.0.8")));
  }
}

}  // namespace
