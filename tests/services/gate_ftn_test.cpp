#include "services/gate_ftn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "fido/msg.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "services/gate_cfg.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

// ---------------------------------------------------------------- pieces

TEST(GateFtnPieces, TransferEncodingByChoiceAndText) {
  struct Case {
    uint8_t flags;
    bool eight_bit;
    const char* want;
  } cases[] = {
      {0, false, "7bit"}, {0, true, "8bit"},
      {1, false, "7bit"}, {1, true, "quoted-printable"},
      {3, false, "7bit"}, {3, true, "quoted-printable"},
      {2, false, "quoted-printable"}, {2, true, "quoted-printable"},
      // Only bits 0-1 choose.
      {0xFC, true, "8bit"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(gate_ftn_encoding(c.flags, c.eight_bit), c.want) << int(c.flags) << " " << c.eight_bit;
}

TEST(GateFtnPieces, FtnDatesBecomeInternetDates) {
  struct Case {
    const char* ftn;
    const char* offset;
    const char* want;
  } cases[] = {
      {"27 Dec 26  10:11:12", "+0100", "Sun, 27 Dec 2026 10:11:12 +0100"},
      {"01 Jan 80  00:00:00", "-0330", "Tue, 01 Jan 1980 00:00:00 -0330"},
      {"29 Feb 24  23:59:59", "+0000", "Thu, 29 Feb 2024 23:59:59 +0000"},
      {"5 mar 79  1:2:3", "+0530", "Sun, 05 Mar 2079 01:02:03 +0530"},
      // What is no date gives none (the caller takes the current time).
      {"", "+0100", ""},
      {"32 Dec 26  10:11:12", "+0100", ""},
      {"27 Foo 26  10:11:12", "+0100", ""},
      {"27 Dec 26  25:11:12", "+0100", ""},
      {"27 Dec 26", "+0100", ""},
      {"garbage\r\nBcc: x@y", "+0100", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_ftn_date(c.ftn, c.offset), c.want) << c.ftn;
  // Without an offset the local one of that moment is given: "+hhmm".
  std::string d = gate_ftn_date("27 Dec 26  10:11:12", "");
  ASSERT_EQ(d.size(), 31u) << d;
  EXPECT_TRUE(d[26] == '+' || d[26] == '-') << d;
}

TEST(GateFtnPieces, TzutcValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0100", "+0100"}, {"+0530", "+0530"}, {"-0300", "-0300"}, {"0000 ", "+0000"},
      {"100", ""},       {"01000", ""},      {"+01x0", ""},      {"0160", ""},
      {"0100\nBcc: x@y", ""}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_ftn_tzutc(c.in), c.want) << c.in;
}

TEST(GateFtnPieces, HeaderTextLosesLineEndsAndControls) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"two\r\nBcc: evil@example.org", "two  Bcc: evil@example.org"},
      {"lf\nTo: x", "lf To: x"},
      {std::string("nul\0x", 5), "nul x"},
      {"tab\there", "tab here"},
      {"\x7f\x1b", "  "},
      {"8bit \xe4\xf6", "8bit \xe4\xf6"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    gate_ftn_header_clean(&s);
    EXPECT_EQ(s, c.want);
  }
}

TEST(GateFtnPieces, LocalPartsOfFromNames) {
  struct Case {
    const char* name;
    char blank;
    const char* want;
  } cases[] = {
      {"Joe Bloggs", '_', "Joe_Bloggs"},
      {"Joe Bloggs", '.', "Joe_Bloggs"},  // a dot would make no dot-atom
      {"J. R. Bob", '_', "J._R._Bob"},
      {"Bob.", '_', "Bob_"},
      {".Bob..Smith", '_', "_Bob._Smith"},
      {"a<b>c\"d(e)f,g;h:i@j\\k[l]m{n}", '-', "a-b-c-d-e-f-g-h-i-j-k-l-m-n-"},
      {"M\xfcller ~", '_', "M_ller__"},
      {"", '_', "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(gate_ftn_local_part(c.name, c.blank), c.want) << c.name;
  EXPECT_EQ(gate_ftn_quoted("Joe \"J\" B\\x"), "Joe \\\"J\\\" B\\\\x");
}

TEST(GateFtnPieces, HeaderLinesOfTheTextTop) {
  struct Case {
    const char* line;
    bool is;
    const char* name;
    const char* value;
  } cases[] = {
      {"To: bob@example.org", true, "To:", "bob@example.org"},
      {"Gw-BCC:   x@y.org", true, "Gw-BCC:", "x@y.org"},
      {"X-Empty:", true, "X-Empty:", ""},
      {"Dear Bob: hello", false, "", ""},
      {" To: indented", false, "", ""},
      {"To : spaced", false, "", ""},
      {":nothing", false, "", ""},
      {"No colon at all", false, "", ""},
      {"Bad\x01Name: v", false, "", ""},
      {"\xe4: v", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string name, value;
    EXPECT_EQ(gate_ftn_header_line(c.line, &name, &value), c.is) << c.line;
    if (c.is) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(value, c.value);
    }
  }
}

std::string body_of(const std::vector<std::string>& lines, unsigned width, bool qp) {
  GateBodyWriter w(width, qp);
  for (const std::string& l : lines) w.line(l);
  w.finish();
  return w.out();
}

TEST(GateFtnPieces, BodyEndsAtTearAndOriginAndDropsKludges) {
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {{"Hello", "\x01PID: x", "World"}, "Hello\nWorld\n"},
      {{"Text", "--- Editor 1.0", " * Origin: Somewhere (2:5020/1)", "SEEN-BY: 5020/1"}, "Text\n"},
      {{"Text", " * Origin: Somewhere (2:5020/1)", "SEEN-BY: 5020/1", "more"}, "Text\n"},
      {{"Text", " # Origin: Hash (2:5020/1)", "SEEN-BY: 5020/1"}, "Text\n"},
      // A tear line without an origin after it is text, and so is an
      // origin line without SEEN-BY.
      {{"Text", "---", "still text"}, "Text\n---\nstill text\n"},
      {{"Text", " * Origin: x"}, "Text\n * Origin: x\n"},
      {{"---", "---", " * Origin: x"}, "---\n"},
      {{""}, "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(c.lines, 60, false), c.want) << c.lines[0];
}

TEST(GateFtnPieces, BodyLinesAreWrapped) {
  // At the last blank inside the width; a word longer than the width is cut.
  EXPECT_EQ(body_of({"aaaa bbbb cccc dddd"}, 10, false), "aaaa bbbb\ncccc dddd\n");
  EXPECT_EQ(body_of({"abcdefghijklmnop"}, 10, false), "abcdefghij\nklmnop\n");
  EXPECT_EQ(body_of({"short"}, 10, false), "short\n");
}

TEST(GateFtnPieces, QuotedPrintableBody) {
  struct Case {
    std::string line;
    unsigned width;
    std::string want;
  } cases[] = {
      {"a=b", 60, "a=3db\n"},
      {"M\xfcller", 60, "M=fcller\n"},
      {"trailing ", 60, "trailing=20\n"},
      {"lf\ninside", 60, "lf=0ainside\n"},
      // Wrapped lines end in a soft break; no encoded line is longer than
      // 76 characters with it.
      {"abcdefghijklmno", 10, "abcdefghij=\nklmno\n"},
      {"\xe4\xe4\xe4\xe4", 10, "=e4=e4=e4=\n=e4\n"},
      {std::string(200, 'x'), 250, std::string(75, 'x') + "=\n" + std::string(75, 'x') + "=\n" +
                                       std::string(50, 'x') + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of({c.line}, c.width, true), c.want) << c.line;
}

}  // namespace
