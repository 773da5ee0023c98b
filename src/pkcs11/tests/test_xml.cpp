// Confirmation text scanner: messages in, window text out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p11_xml.h"

namespace {

const char kUntouched[] = "untouched";

struct Scan {
  long result;
  std::string text;
};

// Scans an exact-size heap copy of msg (so that a read past its end is seen by the sanitizers)
// into a text buffer that starts with a marker.
Scan scan(const std::string& msg) {
  std::vector<unsigned char> copy(msg.begin(), msg.end());
  std::vector<char> text(kXmlTextSize);
  std::strcpy(text.data(), kUntouched);
  long r = xml_parser(copy.data(), static_cast<unsigned int>(copy.size()), text.data());
  return {r, std::string(text.data())};
}

std::string item(const std::string& k, const std::string& v) {
  return "<m><k>" + k + "</k><v>" + v + "</v></m>";
}

struct Case {
  const char* name;
  std::string message;
  long result;
  std::string text;
};

class XmlMessages : public testing::TestWithParam<Case> {};

TEST_P(XmlMessages, GiveTheWindowText) {
  const Case& c = GetParam();
  Scan s = scan(c.message);
  EXPECT_EQ(s.result, c.result);
  EXPECT_EQ(s.text, c.text);
}

const std::string k1024(1000, 'k'), v24(24, 'v');

INSTANTIATE_TEST_SUITE_P(
    Table, XmlMessages,
    testing::Values(
        // 6 + 6 and 4 + 8 bytes: two lines of 12 bytes and CR LF each.
        Case{"two_items", "<d>" + item("收款", "张三") + item("金额", "100.00元") + "</d>", kXmlOk,
             "收款张三\r\n金额100.00元\r\n"},
        Case{"upper_case_tags", "<D><M><K>a</K><V>1</V></M><m><K>b</k><v>2</V></M></D>", kXmlOk,
             "a1\r\nb2\r\n"},
        Case{"no_d_leaves_text", item("a", "1"), kXmlOk, kUntouched},
        Case{"empty_message", "", kXmlOk, kUntouched},
        Case{"d_without_items", "<d>plain</d>", kXmlOk, ""},
        Case{"only_items_inside_d",
             item("before", "x") + "<d>" + item("in", "y") + "</d>" + item("after", "z"), kXmlOk,
             "iny\r\n"},
        Case{"open_d_scans_to_end", "<d>" + item("a", "1") + item("b", "2"), kXmlOk,
             "a1\r\nb2\r\n"},
        Case{"item_across_close_is_not_taken", "<d><m><k>a</k></d><v>1</v></m>", kXmlOk, ""},
        Case{"v_before_k_ends_scan",
             "<d>" + item("a", "1") + "<m><v>2</v><k>b</k></m>" + item("c", "3") + "</d>", kXmlOk,
             "a1\r\n"},
        Case{"missing_close_k_ends_scan", "<d>" + item("a", "1") + "<m><k>b<v>2</v></m></d>",
             kXmlOk, "a1\r\n"},
        Case{"zero_byte_cuts_item",
             "<d>" +
                 item("ab", std::string("1\0"
                                        "2",
                                        3)) +
                 "</d>",
             kXmlOk, "ab1\r\n"},
        Case{"longer_tag_names_are_kept", "<d><M1><k>a</k></M1>" + item("b", "2") + "</d>", kXmlOk,
             "b2\r\n"},
        Case{"item_of_1024_bytes_is_shown", "<d>" + item(k1024, v24) + "</d>", kXmlOk,
             k1024 + v24 + "\r\n"},
        Case{"item_of_1025_bytes_is_refused",
             "<d>" + item("a", "1") + item(k1024, v24 + "v") + "</d>", kXmlItemTooLong, kUntouched},
        Case{"key_alone_too_long", "<d>" + item(std::string(1025, 'k'), "") + "</d>",
             kXmlItemTooLong, kUntouched}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(XmlState, OpenDInOneMessageDoesNotReachTheNext) {
  EXPECT_EQ(scan("<d>" + item("a", "1")).text, "a1\r\n");
  // No "<d>" of its own: nothing is shown.
  EXPECT_EQ(scan(item("b", "2")).text, kUntouched);
  EXPECT_EQ(scan("<d>" + item("c", "3") + "</d>").text, "c3\r\n");
}

// Tags cut by the end of the buffer: nothing past the end is read or changed.
TEST(XmlUniform, StopsAtTheEndOfTheBuffer) {
  for (std::string tail : {"<", "<D", "</", "</D", "<D>", "</D>"}) {
    std::vector<unsigned char> buf(tail.begin(), tail.end());
    xml_uniform(buf.data(), static_cast<unsigned int>(buf.size()));
    std::string got(buf.begin(), buf.end());
    std::string want = tail;
    if (tail == "<D>") want = "<d>";
    if (tail == "</D>") want = "</d>";
    EXPECT_EQ(got, want) << tail;
  }
  // Only the given length is touched.
  unsigned char buf[] = "<D><D>";
  xml_uniform(buf, 3);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "<d><D>");
}

TEST(XmlFindStr, PositionsAndNoMatch) {
  const unsigned char d[] = "ab<d>cd<d>";
  EXPECT_EQ(xml_find_str(d, 10, "<d>", 0), 2u);
  EXPECT_EQ(xml_find_str(d, 10, "<d>", 1), 5u);
  EXPECT_EQ(xml_find_str(d + 8, 2, "<d>", 0), kXmlNone);  // longer than the data
  EXPECT_EQ(xml_find_str(d, 4, "<d>", 0), kXmlNone);      // match only past n
  EXPECT_EQ(xml_find_str(d, 5, "<d>", 0), 2u);            // match ending at n
}

// A long text is cut at 1039 bytes or just before a character that would be split there.
TEST(XmlText, LongTextIsCutAtACharacterBoundary) {
  std::string body, full;
  // Lines of 3-byte characters: 60 of them plus CR LF make 182 bytes a line.
  std::string chars;
  for (int i = 0; i < 60; ++i) chars += "额";
  for (int i = 0; i < 8; ++i) {
    body += item("", chars);
    full += chars + "\r\n";
  }
  for (int shift = 0; shift < 3; ++shift) {
    std::string lead(shift, 'x');
    Scan s = scan("<d>" + item("", lead) + body + "</d>");
    std::string want = lead + "\r\n" + full;
    ASSERT_EQ(s.result, kXmlOk);
    EXPECT_LE(s.text.size(), kXmlTextSize - 1);
    EXPECT_GE(s.text.size(), kXmlTextSize - 3);
    EXPECT_EQ(want.compare(0, s.text.size(), s.text), 0);
    // The cut falls on a character start.
    EXPECT_NE(static_cast<unsigned char>(want[s.text.size()]) & 0xC0, 0x80);
  }
}

TEST(XmlText, AccumulatorFullOfShortItemsStaysInBounds) {
  // 800 items of three lines' worth: far more than both buffers hold.
  std::string msg = "<d>";
  for (int i = 0; i < 800; ++i) msg += item("k", "v");
  msg += "</d>";
  Scan s = scan(msg);
  EXPECT_EQ(s.result, kXmlOk);
  ASSERT_EQ(s.text.size(), kXmlTextSize - 1);
  EXPECT_EQ(s.text.substr(0, 8), "kv\r\nkv\r\n");
}

TEST(XmlConfirmText, ScansTheFirst4096BytesOfAnUntouchedMessage) {
  std::string msg = "<D>" + item("a", "1");
  msg += std::string(kXmlMessageMax - msg.size() - 4, ' ');
  msg += item("b", "2") + "</D>";  // starts inside the scanned part, ends past it
  msg += std::string(6000, '.');
  const std::string original = msg;
  char text[kXmlTextSize];
  std::memset(text, 'z', sizeof text);
  xml_confirm_text(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), text);
  EXPECT_STREQ(text, "a1\r\n");
  EXPECT_EQ(msg, original);

  // No items: the text is empty, not left as it was.
  std::memset(text, 'z', sizeof text);
  xml_confirm_text(reinterpret_cast<const unsigned char*>("plain"), 5, text);
  EXPECT_STREQ(text, "");
  xml_confirm_text(nullptr, 0, text);
  EXPECT_STREQ(text, "");
}

}  // namespace
