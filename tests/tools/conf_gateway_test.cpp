// gateway.kov: bytes at their offsets, the computed counts and chain, a
// dump that builds back into the same bytes, and the mistakes a
// description can make.
#include <gtest/gtest.h>

#include <string>

#include "core/cfg_gateway.h"
#include "core/le.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// Builds gateway.kov from a TOML description, follows its offsets by hand, and checks that a dump
// builds back into identical bytes. The file starts with counts, and its entries form a chain in
// which each record begins with the file offset of the next and 0 ends the chain. Neither the
// counts nor the offsets may be given in a description. The last test damages a built file so that
// its chain turns back on itself.
const char kDesc[] =
    "[gateway]\nakas = [\"2:5020/999\", \"2:5020/999.1\"]\ndefault_domain = \"fidonet.test\"\nnetmail = true\n"
    "reversible_ids = true\nsplit_size = 70000\nnews_sender = \"news\"\n"
    "headers_in = [{name = \"Subject:\", action = 1}]\n"
    "outbound_rules = [{action = 2, text = \"notice.txt\"}]\n"
    "[[gateway.news_server]]\nname = \"local\"\ntimeout = 30\n"
    "[[gateway.entry]]\nkind = 0\npacket_mode = 2\naccount_mask = 4\nlocal_name = \"john\"\nftn_addr = \"2:50/1\"\n"
    "[gateway.entry.overrides]\nline_width = 9\nown_outbound_rules = true\n"
    "outbound_rules = [{action = 0}]\nrules = [{kind = 2, pattern = \"*x*\"}]\n"
    "[[gateway.entry]]\nkind = 7\n[gateway.entry.news_area]\nmark = 300\nentry_index = 65535\nnewsgroup = \"a.b\"\n";

TEST(ConfGateway, LaysOutTheFileAndDumpsItBack) {
  ScratchDir s;
  std::string err;
  ASSERT_EQ(conf_build_text(kDesc, s.path, &err), 0) << err;
  std::string b = kovtest::read_file(s.file("gateway.kov"));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.data());
  EXPECT_EQ(le_get16(p), 2);      // AKAs
  EXPECT_EQ(le_get16(p + 2), 2);  // entries
  EXPECT_EQ(p[4], 0);
  EXPECT_EQ(p[5], 1);  // outbound rule sets
  EXPECT_EQ(p[6], 1);  // news servers
  // The counts take the first seven bytes, so 7 + n is byte n of the block after them.
  EXPECT_EQ(p[7 + 1], 1);  // list A
  EXPECT_EQ(le_get32(p + 7 + 4), 70000u);
  EXPECT_EQ(p[7 + 48], GATE_NETMAIL);
  EXPECT_EQ(p[7 + 53], GATE2_REVERSIBLE_IDS);
  uint32_t domain = le_get32(p + 63);
  // The field holds a file offset, not the text itself, so it is checked against the file size
  // before being followed.
  ASSERT_LT(domain, b.size());
  EXPECT_STREQ(b.c_str() + domain, "fidonet.test");
  // The first entry follows the news server; its next offset leads to
  // the second, which ends the chain.
  size_t first = b.find(std::string("local\0", 6)) - 1 + GATE_NEWS_SERVER_SIZE;
  // The name is the second byte of the server record, hence the step back by one before its size
  // is added. The shift binds tighter than the OR, so packet mode 2 is moved into place first and
  // then joined with the kind.
  EXPECT_EQ(p[first + 5], GATE_KIND_USER | 2 << GATE_PACKET_MODE_SHIFT);
  // The bit comes from the presence of the overrides table; setting it through flags2 is refused,
  // as the next test shows.
  EXPECT_EQ(p[first + 7], GE2_OVERRIDES);
  uint32_t second = le_get32(p + first);
  ASSERT_LT(second, b.size());
  EXPECT_EQ(p[second + 5], GATE_KIND_NEWS);
  EXPECT_EQ(le_get32(p + second), 0u);

  std::string dumped;
  ASSERT_EQ(conf_dump(s.path, "gateway.kov", &dumped, &err), 0) << err;
  ScratchDir again;
  // The dump text is the only input to the second build, so a value missing from it shows up as a
  // difference in the bytes.
  ASSERT_EQ(conf_build_text(dumped, again.path, &err), 0) << err << dumped;
  EXPECT_EQ(kovtest::read_file(again.file("gateway.kov")), b) << dumped;
}

TEST(ConfGateway, RefusesMistakes) {
  struct BadCase {
    const char* what;
    const char* text;
    // Searched for anywhere in the message, so a case fixes the key that is blamed but not the
    // wording.
    const char* says;
  } cases[] = {
      {"a count", "[gateway]\ninbound_header_count = 1\n", "gateway.inbound_header_count"},
      {"an offset", "[gateway]\n[[gateway.entry]]\nnext_offset = 9\n", "next_offset"},
      {"the overrides bit", "[gateway]\n[[gateway.entry]]\nflags2 = 1\n", "flags2"},
      {"a list on a user", "[gateway]\n[[gateway.entry]]\n[gateway.entry.list]\n", "gateway.entry[1].list"},
      {"an area on a list", "[gateway]\n[[gateway.entry]]\nkind = 5\n[gateway.entry.news_area]\n",
       "gateway.entry[1].news_area"},
      {"a bad domain", "[gateway]\ndefault_domain = \"a b\"\n", "default_domain"},
      {"a bad AKA", "[gateway]\nakas = [\"nowhere\"]\n", "gateway.akas[1]"},
      {"a line end", "[gateway]\n[[gateway.entry]]\nlocal_name = \"a\\nb\"\n", "local_name"},
      {"unknown key", "[gateway]\n[[gateway.entry]]\nfrobnicate = 1\n", "frobnicate"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so no case can see files from another.
    ScratchDir s;
    std::string err;
    EXPECT_EQ(conf_build_text(c.text, s.path, &err), 1);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST(ConfGateway, DumpRefusesALoopingChain) {
  ScratchDir s;
  std::string err;
  ASSERT_EQ(conf_build_text("[gateway]\n[[gateway.entry]]\n[[gateway.entry]]\n", s.path, &err), 0) << err;
  std::string b = kovtest::read_file(s.file("gateway.kov"));
  size_t first = GATE_HEADER_SIZE + 1;  // after the empty news sender
  // The first four bytes of an entry are the offset of the next one, so this finds the second
  // entry through the first.
  uint32_t second = le_get32(reinterpret_cast<const uint8_t*>(b.data()) + first);
  // Writes the offset of the first entry into the second, lowest byte first, as the file stores
  // it.
  for (int i = 0; i < 4; ++i) b[second + i] = char(first >> (8 * i));
  // This is the low byte of the entry count, which was 2. Raising it gives the walk a third step,
  // and that step lands on an entry already visited.
  b[2] = 3;  // a third entry, where the chain comes back to the first
  kovtest::write_file(s.file("gateway.kov"), b);
  std::string out;
  EXPECT_EQ(conf_dump(s.path, "gateway.kov", &out, &err), 1);
  EXPECT_NE(err.find("loops"), std::string::npos) << err;
}

}  // namespace
