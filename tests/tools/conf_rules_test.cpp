// The header rule's text form, shared by general.kov's address-pattern
// items and nodes.kov's mail fetch links: what each description builds,
// which mistakes are refused, and that every stored rule dumps to a form
// that builds back into the same 51 bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "core/cfg_rules.h"
#include "tools/kovconf/conf.h"

namespace {

toml::table parse(const std::string& text) {
  toml::parse_result r = toml::parse(text);
  EXPECT_TRUE(bool(r)) << text << ": " << (r ? "" : std::string(r.error().description()));
  return r ? std::move(r).table() : toml::table{};
}

std::string as_text(const toml::table& t) {
  std::ostringstream os;
  os << t;
  return os.str();
}

std::string hex50(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string padded = bytes;
  padded.resize(HDR_RULE_TEXT_SIZE, '\0');
  std::string s;
  for (unsigned char c : padded) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::string s(const char* p, size_t n) { return std::string(p, n); }

TEST(ConfRules, EveryFormBuildsDumpsAndBuildsBackTheSameBytes) {
  const std::string l49(49, 'a'), l50(50, 'a'), h20(20, 'H'), p28(28, 'p'), p29(29, 'p');
  struct Case {
    std::string toml;  // the rule's table
    std::string error;  // empty: builds
    uint8_t flags;      // what it builds
    std::string text;   // the 50 text bytes (zero-padded)
    std::string dump;   // what it dumps to; empty: the table given
  } cases[] = {
      // Kinds 0-2 take a pattern, kind 3 a header and a pattern.
      {"chain = 1\npattern = \"*@example.org\"", "", 0x20, "*@example.org", ""},
      {"kind = 1\nnegate = true\ntest = 1\npattern = \"fido\"", "", 0x0d, "fido", ""},
      {"kind = 2\npattern = \"" + l49 + "\"", "", 0x02, l49, ""},
      {"kind = 3\nchain = 2\nheader = \"X-Mailer:\"\npattern = \"*Kov*\"", "", 0x43, s("X-Mailer:\0*Kov*", 15), ""},
      {"kind = 3\nheader = \"X-Seen:\"", "", 0x03, "X-Seen:", ""},
      {"kind = 3\npattern = \"orphan\"", "", 0x03, s("\0orphan", 7), ""},
      {"kind = 3\nheader = \"" + h20 + "\"\npattern = \"" + p28 + "\"", "", 0x03, h20 + '\0' + p28, ""},
      {"kind = 2\ntest = 2\nflags = 128", "", 0x92, "", ""},
      // raw_text: dumped as the readable form when that gives the same bytes.
      {"raw_text = \"41\"", "", 0x00, "A", "pattern = \"A\""},
      {"kind = 3\nraw_text = \"583a00\"", "", 0x03, "X:", "kind = 3\nheader = \"X:\""},
      // ... else kept as raw_text: bytes behind the NUL, no room for the
      // NUL, a line end, a text that is not UTF-8, bytes behind the pattern.
      {"raw_text = \"41004200\"", "", 0x00, s("A\0B", 3), "raw_text = \"" + hex50(s("A\0B", 3)) + "\""},
      {"raw_text = \"" + hex50(l50) + "\"", "", 0x00, l50, ""},
      {"kind = 1\nraw_text = \"410d42\"", "", 0x01, "A\rB", "kind = 1\nraw_text = \"" + hex50("A\rB") + "\""},
      {"raw_text = \"ff41\"", "", 0x00, "\xff" "A", "raw_text = \"" + hex50("\xff" "A") + "\""},
      {"kind = 3\nraw_text = \"" + hex50(l49) + "\"", "", 0x03, l49, ""},
      {"kind = 3\nraw_text = \"" + hex50(s("X:\0p\0q", 6)) + "\"", "", 0x03, s("X:\0p\0q", 6), ""},
      // Too long: each text keeps its NUL in the 50 bytes.
      {"pattern = \"" + l50 + "\"", "r.pattern: longer than 49 bytes", 0, "", ""},
      {"kind = 3\nheader = \"" + h20 + "\"\npattern = \"" + p29 + "\"",
       "r: header and pattern longer than 48 bytes together", 0, "", ""},
      {"kind = 3\nheader = \"" + l49 + "\"", "r: header and pattern longer than 48 bytes together", 0, "", ""},
      {"raw_text = \"" + hex50(l50) + "41\"", "r.raw_text: expected a hex string of at most 50 bytes", 0, "", ""},
      {"raw_text = \"414\"", "r.raw_text: expected a hex string", 0, "", ""},
      // The record's own name for the bytes is no key; kind 3 names why.
      {"kind = 3\ntext = \"x\"", "r.text: a rule on a named header (kind 3) takes header and pattern", 0, "", ""},
      {"text = \"x\"", "r.text: unknown key (a rule's text is written as pattern", 0, "", ""},
      // Both forms, or the wrong one for the kind.
      {"raw_text = \"41\"\npattern = \"A\"", "r.raw_text: give raw_text or pattern, not both", 0, "", ""},
      {"kind = 3\nraw_text = \"41\"\nheader = \"A:\"", "r.raw_text: give raw_text or header and pattern, not both", 0,
       "", ""},
      {"kind = 1\nheader = \"X:\"\npattern = \"y\"", "r.header: only a rule of kind 3", 0, "", ""},
      {"pattern = \"a\\nb\"", "r.pattern: a rule's text must not hold line ends", 0, "", ""},
      {"kind = 3\nheader = \"X:\\r\"", "r.header: a rule's text must not hold line ends", 0, "", ""},
      {"pattern = 5", "r.pattern: expected a string", 0, "", ""},
      {"colour = 1", "r.colour: unknown key", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    toml::table in = parse(c.toml);
    uint8_t rule[HDR_RULE_SIZE];
    std::memset(rule, 0xee, sizeof rule);
    std::string err;
    bool ok = conf_rule_from_toml(in, "r", rule, &err);
    if (!c.error.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      continue;
    }
    ASSERT_TRUE(ok) << err;
    std::string want = c.text;
    want.resize(HDR_RULE_TEXT_SIZE, '\0');
    EXPECT_EQ(rule[0], c.flags);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rule + 1), HDR_RULE_TEXT_SIZE), want);

    toml::table dumped = conf_rule_to_toml(rule);
    toml::table expected = c.dump.empty() ? in : parse(c.dump);
    EXPECT_EQ(dumped, expected) << as_text(dumped);
    uint8_t again[HDR_RULE_SIZE];
    ASSERT_TRUE(conf_rule_from_toml(dumped, "r", again, &err)) << err;
    EXPECT_EQ(std::memcmp(again, rule, HDR_RULE_SIZE), 0);
  }
}

}  // namespace
