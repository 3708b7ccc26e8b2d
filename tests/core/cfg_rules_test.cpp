/*
 * Checks how header rules are read back from a binary file. Each test builds the records byte by
 * byte, writes them to a scratch file and reads them through the handle that open_with returns. A
 * rule record has 51 bytes, one of flags and 50 of text. An item starts with two head bytes,
 * followed by a zero-terminated text and its rules when the head calls for them. Items are
 * released with cfg_gateway_item_free, after a failed read as well.
 */
#include "core/cfg_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The vector starts zeroed, so a short text is padded with zeros, while one of 50 bytes has no
// terminator in the record.
Bytes rule(uint8_t flags, const std::string& text) {
  Bytes r(51);
  r[0] = flags;
  std::memcpy(r.data() + 1, text.data(), std::min<size_t>(text.size(), 50));
  return r;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

class CfgRules : public ::testing::Test {
 protected:
  FileHandle* open_with(const Bytes& b) {
    // The file name is the same on each call, so a new call replaces the previous data; the caller
    // closes the handle.
    std::string p = dir_.file("rules");
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    f.close();
    return fio_open(p.c_str(), "rb");
  }
  ScratchDir dir_{"cfgrules"};
};

TEST_F(CfgRules, PatternOffsetOfNamedHeaders) {
  // In the kind 3 cases the pattern starts after the name and its zero: "X-Mailer:" has 9
  // characters, giving offset 10. The explicit lengths keep that zero inside the std::string.
  struct Case {
    uint8_t flags;
    std::string text;
    uint8_t offset;
    const char* pattern;
  } cases[] = {
      {3, std::string("X-Mailer:\0*Kov*", 15), 10, "*Kov*"},
      {3 | 0x04 | (2 << 3), std::string("Organization:\0", 14), 14, ""},
      {0, "*@fidonet.org", 0, "*@fidonet.org"},
      {2 | (1 << 3), "fido", 0, "fido"},
      // A name that fills the field leaves an empty pattern, never one
      // beyond the field.
      {3, std::string(50, 'N'), 50, ""},
  };
  Bytes data;
  for (const Case& c : cases) append(data, rule(c.flags, c.text));
  FileHandle* h = open_with(data);
  ASSERT_NE(nullptr, h);
  for (const Case& c : cases) {
    HdrRule r;
    ASSERT_EQ(0, cfg_read_pattern(&r, h));
    EXPECT_EQ(c.flags, r.flags);
    EXPECT_EQ(c.offset, r.pattern_offset) << c.text;
    EXPECT_STREQ(c.pattern, r.text + r.pattern_offset) << c.text;
    EXPECT_EQ('\0', r.text[50]);
  }
  HdrRule r;
  EXPECT_EQ(-1, cfg_read_pattern(&r, h));
  fio_close(h);
}

TEST_F(CfgRules, ItemsWithTextsAndConditions) {
  Bytes data;
  data.push_back(uint8_t(2 << 3 | 2));  // action 2, two conditions
  data.push_back(0x01);
  for (char c : std::string("reply.txt")) data.push_back(uint8_t(c));
  data.push_back(0);
  append(data, rule(1 | (1 << 5), "*fido*"));
  append(data, rule(2 | (2 << 3) | (2 << 5), ""));
  data.push_back(uint8_t(0 << 3 | 0));  // action 0, no conditions
  data.push_back(0x07);
  // The action sits in the low three bits and the count above them, so this byte means one
  // condition and action 2.
  data.push_back(uint8_t(1 << 3 | 2));  // action 2 with an empty text
  data.push_back(0);
  data.push_back(0);
  append(data, rule(3, std::string("X-Ftn:\0yes", 10)));
  data.push_back(0xEE);  // after the list: not read
  FileHandle* h = open_with(data);
  ASSERT_NE(nullptr, h);
  HdrRuleSet items[3];
  ASSERT_EQ(0, cfg_read_addr_list(items, 3, h));
  EXPECT_EQ(2, hdr_ruleset_action(items[0]));
  EXPECT_EQ(2, hdr_ruleset_count(items[0]));
  EXPECT_EQ(1, items[0].options);
  EXPECT_STREQ("reply.txt", items[0].text);
  EXPECT_STREQ("*fido*", items[0].rules[0].text);
  EXPECT_EQ(2, items[0].rules[1].flags & HDR_KIND_MASK);
  EXPECT_EQ(nullptr, items[1].text);
  EXPECT_EQ(nullptr, items[1].rules);
  EXPECT_EQ(7, items[1].options);
  // Compared as pointers: an empty text is the shared string itself, not a copy.
  EXPECT_EQ(g_cfg_empty_string, items[2].text);
  EXPECT_STREQ("yes", items[2].rules[0].text + items[2].rules[0].pattern_offset);
  EXPECT_EQ(0xEE, fio_getc(h));
  fio_close(h);
  for (HdrRuleSet& it : items) cfg_gateway_item_free(&it);
  EXPECT_EQ(nullptr, items[0].text);
}

TEST_F(CfgRules, ListCutShort) {
  Bytes whole;
  whole.push_back(uint8_t(2 << 3 | 2));
  whole.push_back(0);
  for (char c : std::string("text")) whole.push_back(uint8_t(c));
  whole.push_back(0);
  append(whole, rule(0, "a"));
  append(whole, rule(0, "b"));
  // Inside the head, the text, the first and the second condition.
  for (size_t cut : {size_t(1), size_t(4), size_t(7 + 20), size_t(7 + 51 + 50)}) {
    // The head takes 2 bytes and the text 5, so the conditions start at 7 and 58. The last cut,
    // 108, is one byte short of the whole list.
    FileHandle* h = open_with(Bytes(whole.begin(), whole.begin() + long(cut)));
    ASSERT_NE(nullptr, h);
    HdrRuleSet items[2];
    EXPECT_EQ(-1, cfg_read_addr_list(items, 2, h)) << cut;
    fio_close(h);
    for (HdrRuleSet& it : items) cfg_gateway_item_free(&it);  // what was read is freed
  }
}

}  // namespace
