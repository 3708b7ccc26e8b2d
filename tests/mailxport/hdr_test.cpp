/*
 * Checks the mail header routines with tables of inputs and expected results, plus a few tests of
 * size, time and agreement with another implementation. Block tests write a message to a scratch
 * file, let hdr_list_read consume it, and copy the returned nodes into plain values for
 * comparison. Routines that edit text in place get a writable copy of the table's string, so the
 * table stays intact for the failure message. Nodes, arrays and file handles come from the code
 * under test and are released by the test or its helper. The rule tests build conditions in their
 * stored byte form, decode them, and match them against hand-linked header lists.
 */
#include "mailxport/hdr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/fio.h"
#include "tests/support/scratch.h"

using kovtest::read_file;
using kovtest::write_file;

namespace {

// Owned copy of one HdrNode. It outlives the list it came from, and its equality lets whole
// vectors be compared in one EXPECT_EQ.
struct Hdr {
  std::string name, value;
  uint8_t kind;
  bool operator==(const Hdr& o) const { return name == o.name && value == o.value && kind == o.kind; }
};

// GoogleTest uses this operator to print a failed comparison. The cast to int is needed because a
// uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& os, const Hdr& h) {
  return os << "{" << h.name << "|" << h.value << "|" << int(h.kind) << "}";
}

// The list in order of appearance (it is kept reversed).
std::vector<Hdr> in_order(const HdrNode* list) {
  std::vector<Hdr> v;
  // Inserting at the front undoes the reversed order. That is quadratic in the number of nodes,
  // which is acceptable because the tests build few nodes: even the 200000 folds further down end
  // up as one. The strings are copied, so the list can be freed afterwards.
  for (const HdrNode* n = list; n != nullptr; n = n->next) v.insert(v.begin(), {n->name, n->value, n->kind});
  return v;
}

class HdrFile : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so tests do not share this directory.
  // Calls within one test do share it and reuse one file name.
  ScratchDir dir{"hdrtest"};
  // Reads the header block of `data`; `rest` gets what the reader left.
  std::vector<Hdr> read(const std::string& data, std::string* rest = nullptr) {
    std::string path = dir.file("mail.txt");
    write_file(path, data);
    FileHandle* in = fio_open(path.c_str(), "rb");
    EXPECT_NE(in, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, and EXPECT_NE does not stop, so
    // the null handle needs its own early return.
    if (in == nullptr) return {};
    HdrNode* list = hdr_list_read(in);
    // The copy has to be made before the list is freed on the next line.
    std::vector<Hdr> v = in_order(list);
    hdr_list_free(list);
    // Reads on from the handle's current position, which shows exactly how far hdr_list_read went.
    // Appending stops at a NUL in the buffer, so `rest` suits text bodies only. Only 512 of the
    // 600 bytes are offered to fio_gets.
    if (rest != nullptr) {
      rest->clear();
      char buf[600];
      while (fio_gets(std::span(buf).first(512), in) != nullptr) *rest += buf;
    }
    fio_close(in);
    return v;
  }
};

// Pins how a block is split into names, values and kinds. A name keeps its colon and its original
// case, while its kind is found without regard to case: "FROM:" is still HDR_FROM. A leading \x01
// is dropped from the name.
TEST_F(HdrFile, Blocks) {
  const std::string long_subject(1500, 'x');
  // 502 characters plus the 9 of "Subject: " make 511, so the newline is character 512. A reader
  // with a 512-byte buffer that reserves a byte for the NUL gets the newline only in its next
  // read, and must not take it for the empty line that ends the block.
  const std::string exact(511 - 9, 'y');  // "Subject: " + this = 511 characters
  // In the folded case one white-space character survives of each run that starts a continuation
  // line: three spaces become one space, and tab, space, tab become one tab, giving "one
  // two\tthree". Without a colon in the first word the kind is HDR_OTHER, even for "From
  // someone@x".
  struct Case {
    const char* what;
    std::string text;
    std::vector<Hdr> want;
  } cases[] = {
      {"plain", "From: a@b\nTo: c@d\nSubject: hi\n\nbody\n",
       {{"From:", "a@b", HDR_FROM}, {"To:", "c@d", HDR_TO_CC}, {"Subject:", "hi", HDR_SUBJECT}}},
      {"no empty line at the end", "From: a@b\nX-Last: yes", {{"From:", "a@b", HDR_FROM}, {"X-Last:", "yes", HDR_OTHER}}},
      {"folded subject over three lines", "Subject: one\n   two\n\t \tthree\nCc: e@f\n",
       {{"Subject:", "one two\tthree", HDR_SUBJECT}, {"Cc:", "e@f", HDR_TO_CC}}},
      {"CR LF lines", "FROM: a@b\r\nsubject: x\r\n\r\nbody\r\n",
       {{"FROM:", "a@b", HDR_FROM}, {"subject:", "x", HDR_SUBJECT}}},
      {"FidoNet kludge", "\x01MSGID: 2:5020/1 abcd\nTo: x@y\n",
       {{"MSGID:", "2:5020/1 abcd", HDR_OTHER}, {"To:", "x@y", HDR_TO_CC}}},
      {"no blank after the colon", "Subject:tight\nX-Empty:\nX-Gap:   \n",
       {{"Subject:", "tight", HDR_SUBJECT}, {"X-Empty:", "", HDR_OTHER}, {"X-Gap:", "", HDR_OTHER}}},
      {"no colon: the first word is the name", "From someone@x Mon Jan 1\nBare\n",
       {{"From", "someone@x Mon Jan 1", HDR_OTHER}, {"Bare", "", HDR_OTHER}}},
      {"colon after white space does not end the name", "Odd name: v\n", {{"Odd", "name: v", HDR_OTHER}}},
      {"long line joined", "Subject: " + long_subject + "\nTo: z@z\n",
       {{"Subject:", long_subject, HDR_SUBJECT}, {"To:", "z@z", HDR_TO_CC}}},
      {"line of exactly the buffer size", "Subject: " + exact + "\nTo: z@z\n\n",
       {{"Subject:", exact, HDR_SUBJECT}, {"To:", "z@z", HDR_TO_CC}}},
      {"empty block", "\nbody\n", {}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.want) << c.what;
}

// The empty line itself is consumed, so the remainder starts right behind it, and a line there
// that looks like a header is not added to the list.
TEST_F(HdrFile, StopsAtTheEmptyLine) {
  std::string rest;
  auto v = read("To: a@b\n\nFrom: not@header\n", &rest);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(rest, "From: not@header\n");
}

TEST_F(HdrFile, HostileBytes) {
  // NUL bytes, lone CRs and a continuation before any header must not
  // break the reader; every node stays a proper string.
  const char raw[] = "  lead\nX-A: a\0b\nX-B: \r\n\x01\n";
  // The explicit length keeps the NUL inside `raw`; building the string from the pointer alone
  // would end it at "X-A: a". The -1 leaves out the array's own terminator. The 5000 colons add a
  // long line that has no ordinary name.
  std::string data = std::string(raw, sizeof raw - 1) + std::string(5000, ':') + "\n";
  auto v = read(data);
  // The exact nodes do not matter here. Copying them in in_order() has already walked each name
  // and value as a terminated string.
  EXPECT_FALSE(v.empty());
}

// Joining must not copy the whole value again for each continuation. With 200000 folds of two
// characters that would move about 40 billion bytes, far beyond the time limit, which also covers
// writing the file.
TEST_F(HdrFile, ManyFoldsStayLinear) {
  std::string data = "Subject: s\n";
  for (int i = 0; i < 200000; ++i) data += " w\n";
  auto t0 = std::chrono::steady_clock::now();
  auto v = read(data);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(v.size(), 1u);
  // One character for "s", then a blank and a "w" per fold: 400001. With "Subject:" and a
  // separator the header counts 400010, so HDR_JOINED_MAX cannot be lowered below that without
  // cutting this value.
  EXPECT_EQ(v[0].value.size(), 1 + 2 * 200000u);
  EXPECT_LT(ms, 5000);
}

// A header line far beyond any bound, and a block of very many headers:
// what is kept stays within the bounds, the block still ends at its empty
// line, and the headers behind the long one are read.
TEST_F(HdrFile, HugeHeadersAreCutAtTheirBound) {
  std::string data = "X-Long: " + std::string(3 * HDR_JOINED_MAX, 'h') + "\nSubject: after\n";
  // Twelve fillers of half the bound add up to about six times HDR_JOINED_MAX. Each one fits on
  // its own, so they test the limit for the block and not the one for a single header.
  for (int i = 0; i < 12; ++i) data += "X-Fill: " + std::string(HDR_JOINED_MAX / 2, 'f') + "\n";
  data += "\nbody\n";
  std::string rest;
  auto v = read(data, &rest);
  // Text that is cut or dropped must still be read from the file; otherwise the remainder would
  // begin with header text.
  EXPECT_EQ(rest, "body\n");
  size_t total = 0;
  bool subject = false;
  for (const auto& h : v) {
    // The extra 1 counts a separator between name and value, in the sum for the block as well.
    EXPECT_LE(h.name.size() + 1 + h.value.size(), HDR_JOINED_MAX);
    total += h.name.size() + 1 + h.value.size();
    subject = subject || h.name == "Subject:";
  }
  EXPECT_LE(total, HDR_BLOCK_MAX);
  EXPECT_TRUE(subject);
}

// Parameter values in every form a mail program writes them.
TEST(HdrParamText, Rfc2231AndRfc2047) {
  // Percent escapes give raw bytes with no character conversion: %E4 stays \xE4. Numbered pieces
  // are joined by number, not by position, so *1=two before *0=one gives "onetwo". Only pieces
  // whose name ends in a star are unescaped: "a%20", "b " and "c%2E" become "a b c.". The starred
  // form wins over a plain filename. A name must match whole, so neither "names" nor "filename"
  // answers for "name".
  struct Case {
    const char* line;
    const char* name;
    bool found;
    std::string value;
  } cases[] = {
      {"Content-Disposition: attachment; filename=\"a b.zip\"", "filename", true, "a b.zip"},
      {"Content-Disposition: attachment; filename=plain.txt ; size=3", "filename", true, "plain.txt"},
      {"Content-Disposition: attachment; filename*=UTF-8''%41%42c.txt", "filename", true, "ABc.txt"},
      {"Content-Disposition: attachment; filename*=iso-8859-1'de'%E4.txt", "filename", true, "\xE4.txt"},
      {"Content-Disposition: attachment; filename*0*=UTF-8''a%20; filename*1=\"b \"; filename*2*=c%2E", "filename",
       true, "a b c."},
      {"Content-Disposition: attachment; filename*1=two; filename*0=one", "filename", true, "onetwo"},
      {"Content-Disposition: attachment; filename=\"old\"; filename*=UTF-8''new", "filename", true, "new"},
      {"Content-Disposition: attachment; filename=\"=?UTF-8?B?cmVwb3J0LnppcA==?=\"", "filename", true, "report.zip"},
      {"Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?a_b=2Ec?=\"", "filename", true, "a b.c"},
      {"Content-Type: text/plain; x=\"name=no\"; name=yes", "name", true, "yes"},
      {"Content-Type: text/plain; names=no", "name", false, ""},
      {"Content-Type: text/plain; filename=no", "name", false, ""},
      {"Content-Type: text/plain", "name", false, ""},
      {"Content-Disposition: attachment; filename=\"a\\\"b\"", "filename", true, "a\"b"},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that the cases without a match prove that the output is cleared and not
    // left as it was.
    std::string out = "x";
    EXPECT_EQ(hdr_param_text(c.line, c.name, &out), c.found) << c.line;
    EXPECT_EQ(out, c.value) << c.line;
  }
  std::string big = "Content-Type: a/b; name=" + std::string(5000, 'n');
  std::string out;
  EXPECT_TRUE(hdr_param_text(big.c_str(), "name", &out));
  // A value that is too long is cut to the limit and still reported as found.
  EXPECT_EQ(out.size(), HDR_PARAM_MAX);
}

// The kind depends on the whole name with its colon, in any case of letters. "From-X:" and
// "Subject" without a colon are therefore HDR_OTHER.
TEST(HdrLineParse, KindsAndLowercase) {
  struct Case {
    const char* line;
    uint8_t kind;
  } cases[] = {{"From: a", HDR_FROM},         {"TO: a", HDR_TO_CC},       {"cC: a", HDR_TO_CC},
               {"SubJect: a", HDR_SUBJECT},   {"Sender: a", HDR_OTHER},   {"From-X: a", HDR_OTHER},
               {"Subject a", HDR_OTHER}};
  for (const Case& c : cases) {
    // The parser gets a heap copy, which this test never frees itself; hdr_list_free is the only
    // release, so a string literal must not be passed.
    HdrNode* n = hdr_line_parse(strdup(c.line));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->kind, c.kind) << c.line;
    hdr_list_free(n);
  }
  HdrNode* a = hdr_line_parse(strdup("X-Mailer: Some MAILER 2.0"));
  HdrNode* b = hdr_line_parse(strdup("Subject:MiXeD"));
  // Linked by hand so that one call lower-cases both nodes and one call frees both.
  a->next = b;
  hdr_list_lowercase(a);
  EXPECT_STREQ(a->name, "x-mailer:");
  EXPECT_STREQ(a->value, "some mailer 2.0");
  EXPECT_STREQ(b->name, "subject:");
  EXPECT_STREQ(b->value, "mixed");
  hdr_list_free(a);
  EXPECT_EQ(hdr_line_parse(nullptr), nullptr);
}

// Comments are removed and letters lowered only behind the colon: "X-Name(Keep)" stays as it is,
// and a line without a colon does not change. The main value and the parameter names are lowered,
// while parameter values keep their case, as in "charset=ISO-8859-1". Quoted text keeps its
// brackets and semicolons but loses the backslash of an escape. A comment that is never closed
// runs to the end of the line.
TEST(HdrStripComments, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Content-Type: Text/Plain; Charset=ISO-8859-1 (comment)", "Content-Type: text/plain; charset=ISO-8859-1 "},
      {"Content-Type: (c1)Multipart/Mixed (c2); Boundary=\"A(b);C\"", "Content-Type: multipart/mixed ; boundary=\"A(b);C\""},
      {"X-Name(Keep): V", "X-Name(Keep): v"},
      {"A: v (a \\) still comment) w", "A: v  w"},
      {"A: \"q\\\"x\" B", "A: \"q\"x\" b"},
      {"A: v (never closed", "A: v "},
      {"A: v; \"open", "A: v; \"open"},
      {"no colon At All", "no colon At All"},
      {"A: x; NAME=Val; Other=Y(z)", "A: x; name=Val; other=Y"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    hdr_strip_comments(s.data());
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

// The length is the most characters to store, without the NUL: "abcdef" with 3 gives "abc" and
// needs four bytes. An unquoted token ends at a semicolon, slash or bracket but not at a blank; a
// quoted one ends at its closing quote or at the end of the input.
TEST(HdrReadToken, Table) {
  struct Case {
    const char* in;
    size_t len;
    const char* out;
  } cases[] = {
      {"\"quoted; value\" tail", 40, "quoted; value"}, {"plain;next", 40, "plain"}, {"a/b", 40, "a"},
      {"abcdef", 3, "abc"},                             {"\"abcdef\"", 2, "ab"},   {"", 5, ""},
      {"\"unterminated", 40, "unterminated"},            {"[x]", 40, ""},           {"x y", 40, "x y"},
  };
  for (const Case& c : cases) {
    char dst[64];
    // Filling the buffer with 'Z' makes a missing terminator visible, since the string comparison
    // would run on into the filler.
    std::memset(dst, 'Z', sizeof dst);
    size_t n = hdr_read_token(c.in, dst, c.len);
    EXPECT_STREQ(dst, c.out) << c.in;
    EXPECT_EQ(n, std::strlen(c.out));
  }
}

// The result points at the value inside the line, opening quote included, and runs on to the end
// of the line. The search starts behind the first semicolon, so "Content-Type: charset=1" finds
// nothing. Names inside quotes are skipped, and an unclosed quote hides whatever follows it.
// "filename*0" is found under "filename".
TEST(HdrParam, Table) {
  struct Case {
    const char* line;
    const char* name;
    const char* at;  // null: not found
  } cases[] = {
      {"Content-Type: text/plain; charset=koi8-r", "charset", "koi8-r"},
      {"Content-Type: text/plain; CHARSET = \"utf-8\"", "charset", "\"utf-8\""},
      {"Content-Disposition: attachment; filename*0=a", "filename", "a"},
      {"Content-Type: a; x=\"y; charset=no\"; charset=yes", "charset", "yes"},
      {"Content-Type: a; x=1", "charset", nullptr},
      {"Content-Type: charset=1", "charset", nullptr},
      {"Content-Type: a; charset", "charset", nullptr},
      {"Content-Type: a; x=\"open; charset=z", "charset", nullptr},
  };
  for (const Case& c : cases) {
    const char* p = hdr_param(c.line, c.name);
    if (c.at == nullptr) {
      EXPECT_EQ(p, nullptr) << c.line;
    } else {
      ASSERT_NE(p, nullptr) << c.line;
      EXPECT_STREQ(p, c.at) << c.line;
    }
  }
  char tok[20];
  // The two routines work as a pair: hdr_param leaves the quote in place, and hdr_read_token needs
  // it to find where the value ends. Passing one less than the buffer size leaves room for the
  // NUL.
  hdr_read_token(hdr_param("Content-Type: a; boundary=\"=_x y\"; n=1", "boundary"), tok, sizeof tok - 1);
  EXPECT_STREQ(tok, "=_x y");
}

// The value called has_escape is 0 for the lines that end in a soft break, with or without a blank
// behind the "=", and 1 for the others, even for "no escapes". An escape cut short, as in "cut=A",
// ends the text before it.
TEST(HdrQp, DecodeAndSoftBreak) {
  struct Case {
    std::string in, out;
    int has_escape;
  } cases[] = {
      {"caf=E9 ok", "caf\xE9 ok", 1},
      {"caf=e9", "caf\xE9", 1},
      {"soft=", "soft", 0},
      {"soft= ", "soft", 0},
      {"cut=A", "cut", 1},
      {"zz=G0", std::string("zz\0", 3), 1},  // sloppy digit: 'G' counts as 16, 16 * 16 wraps to 0
      {"nul=00x", std::string("nul\0x", 5), 1},
      {"no escapes", "no escapes", 1},
      {"two=3D=3d", "two==", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hdr_qp_has_escape(c.in.c_str()), c.has_escape) << c.in;
    std::string s = c.in;
    // The returned length is needed because a decoded =00 puts a NUL inside the text: "nul=00x"
    // gives five bytes.
    size_t n = hdr_qp_decode(s.data());
    EXPECT_EQ(std::string(s.data(), n), c.out) << c.in;
  }
}

// The text is cut down in place to the first word with characters on both sides of its "@". In
// "@lead trail@ x@y" the first two words fail that test and "x@y" is taken. Without such a word
// the result is an empty string.
TEST(HdrBareAddress, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"John Doe <john@example.org>", "john@example.org"},
      {"\"Doe, John\" <john@example.org>", "john@example.org"},
      {"john@example.org (John Doe)", "john@example.org"},
      {"no address here", ""},
      {"", ""},
      {"@lead trail@ x@y", "x@y"},
      {"a\tb@c,d@e", "b@c"},
      {"<list@x>,<other@y>", "list@x"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    hdr_bare_address(s.data());
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

// The result is an array of pointers that ends with a null pointer, and it is non-null even when
// no address was found. White space, commas, semicolons and angle brackets separate the words.
// "a@b@c" gives "a@b", since an address ends at a second "@".
TEST(HdrAddressList, Table) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"a@b.c, \"X\" <d@e.f>", {"a@b.c", "d@e.f"}},
      {"a@b,c@d;e@f", {"a@b", "c@d", "e@f"}},
      {"nobody", {}},
      {"@x y@", {}},
      {"a@b@c", {"a@b"}},
      {"one@x\ttwo@y\r\nthree@z", {"one@x", "two@y", "three@z"}},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    char** v = hdr_address_list(s.data());
    ASSERT_NE(v, nullptr);
    std::vector<std::string> got;
    for (char** p = v; *p != nullptr; ++p) got.emplace_back(*p);
    // One free releases the array; the entries are not freed one by one. They were copied into
    // `got` before this point.
    std::free(v);
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(HdrAddressList, KeepsTheFirst256) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "u" + std::to_string(i) + "@h, ";
  char** v = hdr_address_list(s.data());
  ASSERT_NE(v, nullptr);
  size_t n = 0;
  while (v[n] != nullptr) ++n;
  // 300 addresses go in and the first 256 are kept, so the last valid index is 255 and v[256]
  // holds the closing null pointer.
  EXPECT_EQ(n, HDR_ADDRESS_MAX);
  EXPECT_STREQ(v[0], "u0@h");
  EXPECT_STREQ(v[255], "u255@h");
  std::free(v);
}

// Decodes a copy in place and takes the length from the returned end pointer. `target` is an empty
// Charset, so no character set is named in it.
std::string decode(const std::string& in, Charset* wc = nullptr) {
  std::string s = in;
  Charset target{};
  char* end = hdr_rfc2047_decode(s.data(), wc, &target);
  return std::string(s.data(), size_t(end - s.data()));
}

TEST(HdrRfc2047Decode, Table) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"latin-1 q", "=?ISO-8859-1?Q?Andr=E9?=", "Andr\xE9"},
      {"lower-case q", "=?iso-8859-15?q?caf=e9_noir?=", "caf\xE9 noir"},
      {"utf-8 b", "=?UTF-8?B?w6nDqA==?=", "\xC3\xA9\xC3\xA8"},
      {"koi8-r b", "=?koi8-r?b?8NLJ18XU?=", "\xF0\xD2\xC9\xD7\xC5\xD4"},
      {"windows-1251 q", "=?windows-1251?Q?=CF=F0=E8?=", "\xCF\xF0\xE8"},
      {"iso-2022-jp b", "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?=", "\x1B$BF|K\\\x1B(B"},
      {"us-ascii q", "=?us-ascii?q?plain?=", "plain"},
      {"cp866 b", "=?cp866?b?j6Do?=", "\x8F\xA0\xE8"},
      {"adjacent words join", "=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"adjacent over a fold", "=?utf-8?q?a?=\r\n\t=?utf-8?q?b?=", "ab"},
      {"word then plain keeps the blank", "=?utf-8?q?a?= plain", "a plain"},
      {"plain then word keeps the blank", "plain =?utf-8?q?a?=", "plain a"},
      {"words with text between", "=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"incomplete word stays", "=?utf-8?q?never closed", "=?utf-8?q?never closed"},
      {"no encoding stays", "=?utf-8?", "=?utf-8?"},
      {"empty charset stays", "=?\?q?x?=", "=?\?q?x?="},
      {"unknown coding drops the introduction", "=?utf-8?x?keep_this?= z", "keep_this z"},
      {"two-letter coding is unknown", "=?utf-8?qq?abc?=", "abc"},
      {"q escapes that are not hex", "=?utf-8?q?a=zz=4?=", "a=zz=4"},
      {"empty text", "=?utf-8?q?\?=x", "x"},
      {"b64 stops at a bad character", "=?utf-8?b?YWJj*ZGVm?=", "abc"},
      {"NUL CR LF neutralised (q)", "=?utf-8?q?a=00b=0Dc=0Ad?=", "a b c d"},
      {"NUL CR LF neutralised (b)", "=?utf-8?b?AA0K?=", "   "},
      {"header injection stays one line", "=?utf-8?q?x=0D=0ABcc:_evil@x?=", "x  Bcc: evil@x"},
      {"charset name too long", "=?" + std::string(80, 'c') + "?q?x?=", "=?" + std::string(80, 'c') + "?q?x?="},
      {"nothing to decode", "Hello, world", "Hello, world"},
      {"lone =?", "a =? b", "a =? b"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.in), c.out) << c.what;
}

// An unknown charset name does not stop the decoding: =E9 still becomes its byte. Both Charset
// pointers may be null, and a null text is returned as null.
TEST(HdrRfc2047Decode, UnknownCharsetLeavesBytesAndNullSets) {
  Charset wc{};
  EXPECT_EQ(decode("=?x-unknown?q?=E9?=", &wc), "\xE9");
  std::string s = "=?utf-8?q?=C3=A9?= and =?utf-8?q?x?=";
  char* end = hdr_rfc2047_decode(s.data(), nullptr, nullptr);
  EXPECT_EQ(std::string(s.data(), size_t(end - s.data())), "\xC3\xA9 and x");
  EXPECT_EQ(hdr_rfc2047_decode(nullptr, nullptr, nullptr), nullptr);
}

TEST(HdrRfc2047Decode, ManyOpenWordsStayLinear) {
  std::string s;
  // Each "=?a?q?x" opens a word, but no "?=" ever follows. Searching for the end anew from each
  // opening would scan about 35 billion characters over this 700000-character text, so a failed
  // search must not be repeated.
  for (int i = 0; i < 100000; ++i) s += "=?a?q?x";
  auto t0 = std::chrono::steady_clock::now();
  std::string out = decode(s);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(out, s);
  EXPECT_LT(ms, 2000);
}

// A blank becomes "_", so a real underscore has to be written as =5f. Control characters below
// 0x20, bytes from 0x80 up and the listed specials become "=" with two lower-case hex digits,
// while 0x7F passes unchanged.
TEST(HdrQEncode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b", "a_b"},
      {"=?()<>@,;:[]/_\"", "=3d=3f=28=29=3c=3e=40=2c=3b=3a=5b=5d=2f=5f=22"},
      {"\xE9\x7F\x80\xFF", "=e9\x7F=80=ff"},
      {std::string("\x01\0\x1F", 3), "=01=00=1f"},
      {"Plain-Text.1!", "Plain-Text.1!"},
  };
  for (const Case& c : cases) {
    // In the worst case each byte grows to three characters, and one more is needed for the NUL,
    // which the returned length does not count.
    std::vector<char> out(3 * c.in.size() + 1, 'Z');
    size_t n = hdr_q_encode(c.in.data(), out.data(), c.in.size());
    EXPECT_EQ(std::string(out.data(), n), c.out);
    EXPECT_EQ(out[n], '\0');
  }
}

// Builds a Charset in which only second_name is set; this is the name the encoder writes into the
// encoded word. snprintf cuts a name that is too long and terminates it.
Charset named(const char* second) {
  Charset cs{};
  std::snprintf(cs.second_name, sizeof cs.second_name, "%s", second);
  return cs;
}

// With address_form set, only the text before "<" is encoded, and the blank and the address stay
// readable. If there is no address, or the flag is 0, the whole text goes into one encoded word.
// Plain ASCII text passes unchanged in either form.
TEST(HdrRfc2047Encode, Table) {
  Charset target = named("iso-8859-1");
  struct Case {
    std::string in;
    int address_form;
    std::string out;
  } cases[] = {
      {"J\xF6rg M\xFCller <jm@example.org>", 1, "=?iso-8859-1?q?J=f6rg_M=fcller?= <jm@example.org>"},
      {"J\xF6rg M\xFCller <jm@example.org>", 0, "=?iso-8859-1?q?J=f6rg_M=fcller_=3cjm=40example.org=3e?="},
      {"Caf\xE9 (no address)", 1, "=?iso-8859-1?q?Caf=e9_=28no_address=29?="},
      {"plain <a@b>", 1, "plain <a@b>"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    char out[256];
    long n = hdr_rfc2047_encode(text.data(), out, sizeof out, nullptr, &target, c.address_form);
    ASSERT_GE(n, 0) << c.in;
    EXPECT_EQ(std::string(out, size_t(n)), c.out);
  }
}

TEST(HdrRfc2047Encode, BoundedByItsBuffer) {
  Charset target = named("utf-8");
  std::string text = "\xC3\xA9t\xC3\xA9";  // "=?utf-8?q?=c3=a9t=c3=a9?=": 25 characters
  std::vector<char> out(26, 'Z');
  EXPECT_EQ(hdr_rfc2047_encode(text.data(), out.data(), 26, nullptr, &target, 0), 25);
  EXPECT_STREQ(out.data(), "=?utf-8?q?=c3=a9t=c3=a9?=");
  // The word needs 25 characters and a NUL, so a size of 25 is one short. The encoder then returns
  // -1 and leaves an empty string, never a word without its closing "?=". Unencoded text follows
  // the same rule: "abc" fits in 4 bytes but not in 3.
  EXPECT_EQ(hdr_rfc2047_encode(text.data(), out.data(), 25, nullptr, &target, 0), -1);
  EXPECT_EQ(out[0], '\0');
  std::string plain = "abc";
  EXPECT_EQ(hdr_rfc2047_encode(plain.data(), out.data(), 3, nullptr, &target, 0), -1);
  EXPECT_EQ(hdr_rfc2047_encode(plain.data(), out.data(), 4, nullptr, &target, 0), 3);
  // Without a target set nothing can be named: the text goes unchanged.
  EXPECT_EQ(hdr_rfc2047_encode(text.data(), out.data(), 26, nullptr, nullptr, 0), 5);
}

// Python's email package reads what we write back to the original bytes,
// and what we decode matches what it decodes.
class HdrPython : public ::testing::Test {
 protected:
  ScratchDir dir{"hdrpy"};
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without Python does not
    // report a failure.
    if (std::system("python3 -c 'import email.header' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  }
  // Runs a Python snippet with the file `in` as argv[1]; its stdout.
  std::string python(const std::string& code, const std::string& input) {
    std::string in = dir.file("in.bin"), script = dir.file("s.py");
    write_file(in, input);
    write_file(script, code);
    std::string cmd = "timeout 30 python3 " + script + " " + in;
    FILE* p = popen(cmd.c_str(), "r");
    // An empty result makes the caller's check fail, so a command that cannot be started does not
    // go unnoticed.
    if (p == nullptr) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }
};

TEST_F(HdrPython, EncodeRoundTrips) {
  // The script prints hex so that arbitrary bytes pass through stdout unharmed. decode_header can
  // return str as well as bytes, and the latin-1 step turns a str back into bytes one for one.
  const char* decode_py =
      "import sys, email.header\n"
      "raw = open(sys.argv[1], 'rb').read().decode('ascii')\n"
      "parts = email.header.decode_header(raw)\n"
      "out = b''\n"
      "for t, cs in parts:\n"
      "    out += t if isinstance(t, bytes) else t.encode('latin-1')\n"
      "sys.stdout.write(out.hex())\n";
  // Each pair holds a charset name and text already in that charset. The UTF-8 text contains "=?_"
  // and other specials, which would confuse a decoder if they were left unescaped.
  std::vector<std::pair<std::string, std::string>> texts = {
      {"iso-8859-1", "J\xF6rg M\xFCller"},
      {"utf-8", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, =?_()<>@,;:[]/\" ok"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4 \t mir"},
      {"windows-1251", std::string("\x80\x81\xFF\x01\x7F", 5)},
  };
  for (auto& [cs, text] : texts) {
    Charset target = named(cs.c_str());
    std::string t = text;
    char out[1024];
    long n = hdr_rfc2047_encode(t.data(), out, sizeof out, nullptr, &target, 0);
    ASSERT_GT(n, 0);
    std::string want_hex;
    char h[3];
    // The unsigned type matters: a negative char would be widened to something like ffffffd0, and
    // the three-byte buffer would keep only "ff".
    for (unsigned char c : text) {
      std::snprintf(h, sizeof h, "%02x", c);
      want_hex += h;
    }
    EXPECT_EQ(python(decode_py, std::string(out, size_t(n))), want_hex) << cs << ": " << out;
  }
}

TEST_F(HdrPython, DecodeAgrees) {
  // Prints the same text twice, one line per charset. The short maxlinelen forces several encoded
  // words, and linesep=' ' keeps them on one output line, so the first newline separates the two
  // results.
  const char* encode_py =
      "import sys, email.header\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "for cs in ('utf-8', 'iso-8859-1'):\n"
      "    h = email.header.Header(data.decode('utf-8'), charset=cs, maxlinelen=60)\n"
      "    sys.stdout.write(h.encode(linesep=' ') + '\\n')\n";
  // The literal is split after \x9F because a hex escape takes as many hex digits as follow, and
  // the "e" would become part of it.
  std::string text = "Gr\xC3\xBC\xC3\x9F""e aus K\xC3\xB6ln, eine recht lange Zeile mit Umlauten \xC3\xA4\xC3\xB6\xC3\xBC";
  std::string encoded = python(encode_py, text);
  size_t nl = encoded.find('\n');
  ASSERT_NE(nl, std::string::npos) << encoded;
  // Python folds long headers into several adjacent words.
  std::string utf8 = encoded.substr(0, nl);
  // Makes sure that there really are adjacent words; otherwise the next check would not cover
  // joining them.
  EXPECT_NE(utf8.find("?= "), std::string::npos) << utf8;
  EXPECT_EQ(decode(utf8), text);
  std::string latin = encoded.substr(nl + 1);
  if (!latin.empty() && latin.back() == '\n') latin.pop_back();
  std::string want;  // the same text in Latin-1
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = uint8_t(text[i]);
    if (c == 0xC3) {
      // A UTF-8 pair that starts with C3 stands for Latin-1 C0 to FF, which is the second byte
      // plus 0x40: C3 9F gives DF. ++i consumes that second byte. C3 is the only lead byte in this
      // text, so the other bytes are ASCII and are copied.
      want += char(uint8_t(text[++i]) + 0x40);
    } else {
      want += char(c);
    }
  }
  EXPECT_EQ(decode(latin), want);
}

// --- rules

HdrRule rule(uint8_t kind, uint8_t test, uint8_t chain, const std::string& pattern, bool negate = false,
             const std::string& name = "") {
  HdrRule r{};
  // One byte packs the header kind, the negate bit, the test and the chain code, the last two
  // shifted to their places.
  r.flags = uint8_t(kind | (negate ? HDR_NEGATE : 0) | (test << HDR_TEST_SHIFT) | (chain << HDR_CHAIN_SHIFT));
  // Through the stored form, as the configuration loads it.
  uint8_t raw[HDR_RULE_SIZE] = {0};
  // The flags byte comes first and the text follows. For a named header the text is the name, a
  // NUL and the pattern. Longer text is cut to HDR_RULE_TEXT_SIZE, and unused bytes stay zero.
  raw[0] = r.flags;
  std::string text = kind == HDR_KIND_NAMED ? name + std::string(1, '\0') + pattern : pattern;
  std::memcpy(raw + 1, text.data(), std::min<size_t>(text.size(), HDR_RULE_TEXT_SIZE));
  cfg_rule_decode(raw, &r);
  return r;
}

constexpr uint8_t WILD = 0, SUB = 1, PRESENT = 2, NEVER = 3;
// AND requires the rule to hold and goes on to the next one. OR ties a rule to the one behind it,
// so that one holding member is enough for the group. ACCEPT ends the sequence with a match if its
// rule or group holds, and fails it otherwise.
constexpr uint8_t AND = 0, OR = 1, ACCEPT = 2;

HdrNode* headers(std::initializer_list<const char*> lines, bool lowercase = true) {
  HdrNode* list = nullptr;
  for (const char* l : lines) {
    HdrNode* n = hdr_line_parse(strdup(l));
    // Adds at the front, which gives the same reversed order as the reader. The caller owns the
    // list and frees it.
    n->next = list;
    list = n;
  }
  if (lowercase) hdr_list_lowercase(list);
  return list;
}

TEST(HdrRulesMatch, Table) {
  // 49 letters and the colon make a name of 50 characters. The string must stay alive while the
  // table points into it.
  static const std::string long_line = std::string(49, 'h') + ": v";
  const char* const kLongName = long_line.c_str();
  const std::vector<HdrRule> fido_chain = {rule(HDR_TO_CC, SUB, OR, "fido"), rule(HDR_FROM, WILD, AND, "*@*.org"),
                                           rule(HDR_SUBJECT, PRESENT, ACCEPT, "")};
  // `mail` lists the lines in message order. An or-group takes the chain code of its last member,
  // even when an earlier member decided it: with "a" OR, "zzz" ACCEPT, the first holds, the second
  // is skipped, and its ACCEPT still ends the sequence before the To rule. An empty sequence
  // matches. subject_flag makes the pattern of a Subject rule irrelevant, but a Subject must still
  // be there.
  struct Case {
    const char* what;
    std::vector<HdrRule> rules;
    std::vector<const char*> mail;
    int subject_flag;
    int want;
  } cases[] = {
      {"To holds fido, no From, no Subject: fails at the second rule", fido_chain, {"To: fido@x.net"}, 0, 0},
      {"matching From and a Subject", fido_chain, {"From: a@b.org", "Subject: x"}, 0, 1},
      {"To skips the or-group, Subject accepts", fido_chain, {"To: Fido@x", "Subject: x"}, 0, 1},
      {"From matches, no Subject", fido_chain, {"From: a@b.org"}, 0, 0},
      {"empty sequence", {}, {"From: a@b"}, 0, 1},
      {"and of two", {rule(HDR_FROM, SUB, AND, "a@"), rule(HDR_TO_CC, SUB, AND, "c@")}, {"From: a@b", "Cc: c@d"}, 0, 1},
      {"and of two, second fails", {rule(HDR_FROM, SUB, AND, "a@"), rule(HDR_TO_CC, SUB, AND, "x@")},
       {"From: a@b", "Cc: c@d"}, 0, 0},
      {"negate", {rule(HDR_FROM, SUB, AND, "spam", true)}, {"From: ham@x"}, 0, 1},
      {"negate, present", {rule(HDR_FROM, SUB, AND, "ham", true)}, {"From: ham@x"}, 0, 0},
      {"any of several nodes", {rule(HDR_TO_CC, WILD, AND, "b@*")}, {"To: a@x", "Cc: b@y"}, 0, 1},
      {"accept ends early", {rule(HDR_FROM, PRESENT, ACCEPT, ""), rule(HDR_TO_CC, PRESENT, AND, "")}, {"From: a"}, 0, 1},
      {"or-group: third member holds",
       {rule(HDR_FROM, SUB, OR, "x"), rule(HDR_FROM, SUB, OR, "y"), rule(HDR_FROM, SUB, AND, "a"),
        rule(HDR_TO_CC, PRESENT, AND, "")},
       {"From: a", "To: t"}, 0, 1},
      {"or-group: first holds, rule after the group still applies",
       {rule(HDR_FROM, SUB, OR, "a"), rule(HDR_FROM, SUB, AND, "zzz"), rule(HDR_TO_CC, PRESENT, AND, "")},
       {"From: a"}, 0, 0},
      {"or-group member's accept applies when an earlier member holds",
       {rule(HDR_FROM, SUB, OR, "a"), rule(HDR_FROM, SUB, ACCEPT, "zzz"), rule(HDR_TO_CC, PRESENT, AND, "")},
       {"From: a"}, 0, 1},
      {"a trailing or whose member fails does not match everything", {rule(HDR_FROM, SUB, OR, "spam")},
       {"From: ham"}, 0, 0},
      {"a trailing or whose member holds", {rule(HDR_FROM, SUB, OR, "ham")}, {"From: ham"}, 0, 1},
      {"subject_flag passes any Subject", {rule(HDR_SUBJECT, WILD, AND, "nomatch")}, {"Subject: x"}, 1, 1},
      {"subject_flag still needs a Subject", {rule(HDR_SUBJECT, WILD, AND, "nomatch")}, {"From: x"}, 1, 0},
      {"without subject_flag the pattern counts", {rule(HDR_SUBJECT, WILD, AND, "nomatch")}, {"Subject: x"}, 0, 0},
      {"test 3 never holds", {rule(HDR_FROM, NEVER, AND, "")}, {"From: a"}, 0, 0},
      {"test 3 negated", {rule(HDR_FROM, NEVER, AND, "", true)}, {"From: a"}, 0, 1},
      {"substring pattern with capitals on the lower-cased list", {rule(HDR_SUBJECT, SUB, AND, "FREQ")},
       {"Subject: Freq please"}, 0, 1},
      {"wildcard with capitals", {rule(HDR_SUBJECT, WILD, AND, "FREQ*")}, {"Subject: freq please"}, 0, 1},
      {"named header, name in other case",
       {rule(HDR_KIND_NAMED, WILD, AND, "*Mailer*", false, "X-Mailer:")}, {"x-mailer: Some MAILER"}, 0, 1},
      {"named header absent", {rule(HDR_KIND_NAMED, PRESENT, AND, "", false, "X-Mailer:")}, {"From: a"}, 0, 0},
      {"named header present", {rule(HDR_KIND_NAMED, PRESENT, AND, "", false, "X-Fids:")}, {"X-FIDS: 1"}, 0, 1},
      {"named header matches a From node by name",
       {rule(HDR_KIND_NAMED, SUB, AND, "a@", false, "From:")}, {"From: a@b"}, 0, 1},
      {"named header with a full-length name",
       {rule(HDR_KIND_NAMED, PRESENT, AND, "", false, std::string(49, 'h') + ":")},
       {kLongName}, 0, 1},
  };
  for (const Case& c : cases) {
    // headers() takes an initializer_list, which cannot be made from a vector, so the same steps
    // are repeated here.
    HdrNode* list = nullptr;
    for (const char* l : c.mail) {
      HdrNode* n = hdr_line_parse(strdup(l));
      n->next = list;
      list = n;
    }
    hdr_list_lowercase(list);
    EXPECT_EQ(hdr_rules_match(unsigned(c.rules.size()), c.rules.data(), list, c.subject_flag), c.want) << c.what;
    hdr_list_free(list);
  }
}

TEST(HdrRulesMatch, SubstringKeepsTheHeaderCase) {
  // On a list that was not lower-cased the substring test sees the
  // header's own case; the wildcard test ignores case either way.
  HdrNode* list = headers({"X-Mailer: Some MAILER"}, false);
  HdrRule sub = rule(HDR_KIND_NAMED, SUB, AND, "mailer", false, "X-Mailer:");
  HdrRule wild = rule(HDR_KIND_NAMED, WILD, AND, "*mailer", false, "x-mailer:");
  EXPECT_EQ(hdr_rules_match(1, &sub, list, 0), 0);
  EXPECT_EQ(hdr_rules_match(1, &wild, list, 0), 1);
  // Before this call the substring "mailer" does not match "Some MAILER"; after it the stored
  // value is "some mailer" and the same rule holds.
  hdr_list_lowercase(list);
  EXPECT_EQ(hdr_rules_match(1, &sub, list, 0), 1);
  hdr_list_free(list);
}

TEST(HdrRulesMatch, RulesReadFromAFile) {
  // Two stored conditions: X-Mailer: NUL pattern, then Subject present.
  ScratchDir dir("hdrrule");
  std::string raw(2 * HDR_RULE_SIZE, '\0');
  raw[0] = char(HDR_KIND_NAMED | (WILD << HDR_TEST_SHIFT));
  // Copies 15 bytes: 9 for "X-Mailer:", the NUL, and 5 for "*kov*". The explicit count is needed
  // because string functions would stop at the NUL. The AND chain code is 0 and adds nothing to
  // the flags byte.
  std::memcpy(&raw[1], "X-Mailer:\0*kov*", 15);
  // The second record begins one full record size later. Its text stays all zero, an empty
  // pattern, which is enough for a test of presence.
  raw[HDR_RULE_SIZE] = char(HDR_SUBJECT | (PRESENT << HDR_TEST_SHIFT));
  write_file(dir.file("r.bin"), raw);
  FileHandle* in = fio_open(dir.file("r.bin").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  HdrRule rules[2];
  // Each call reads the next record from the same handle and returns 0 on success, so the order of
  // the calls fixes the order of the rules.
  ASSERT_EQ(cfg_read_pattern(&rules[0], in), 0);
  ASSERT_EQ(cfg_read_pattern(&rules[1], in), 0);
  fio_close(in);
  HdrNode* yes = headers({"X-Mailer: KOV 1", "Subject: s"});
  HdrNode* no = headers({"X-Mailer: KOV 1"});
  EXPECT_EQ(hdr_rules_match(2, rules, yes, 0), 1);
  // The first rule holds for this list as well; only the missing Subject makes the second rule,
  // and with it the sequence, fail.
  EXPECT_EQ(hdr_rules_match(2, rules, no, 0), 0);
  hdr_list_free(yes);
  hdr_list_free(no);
}

}  // namespace
