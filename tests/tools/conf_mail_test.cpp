// mail.kov and mailuser.kov: bytes at their offsets, the computed counts
// and chains, a dump that builds back into the same bytes, and the
// mistakes a description can make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cfg_mail.h"
#include "core/le.h"
#include "tests/support/scratch.h"
#include "tools/kovconf/conf.h"

namespace {

// Builds mail.kov and mailuser.kov from one description and checks fixed offsets, computed counts,
// packed strings and record chains, then dumps both files and rebuilds them to the same bytes.
// Settings in mail.kov sit at fixed offsets with the retry table and string lists after them,
// while mailuser.kov is a chain of records of varying length linked by file offsets. The remaining
// tests check that mistakes are blamed on the right key and that a chain pointing at itself is
// refused.
std::string bytes_of(const std::string& path) { return kovtest::read_file(path); }

// The second user has type 3, which is what allows the list table with its own chain of members.
const char kDesc[] =
    "[mail.finger]\nport = 79\nshow_plan = true\n"
    "[mail.common]\nstamp = 2\ncounter_uucp = 9\n"
    "[mail.smtp]\nstamp = 3\nport = 25\nrelay_mode = 2\nvrfy = true\nretry_minutes = [1, 2, 3]\n"
    "local_domains = [\"a.test\", \"b.test\"]\ndns_servers = [\"127.0.0.1\"]\nrelay_patterns = [\"*.lan\"]\n"
    "[mailuser]\nstamp = 4\n"
    "[[mailuser.user]]\nname = \"u\"\npassword = \"p\"\nkeep_days = 3\nquota_kb = -1\n"
    "[[mailuser.user]]\nname = \"l\"\ntype = 3\n[mailuser.user.list]\nowner_login = true\nlist_password = \"lp\"\n"
    "[[mailuser.user.list.members]]\naddress = \"m@x\"\n";

TEST(ConfMail, LaysOutBlocksListsAndRecords) {
  ScratchDir s;
  std::string err;
  ASSERT_EQ(conf_build_text(kDesc, s.path, &err), 0) << err;
  std::string m = bytes_of(s.file("mail.kov"));
  // The fixed offsets read below all lie before the retry table, so this one check covers them.
  ASSERT_GT(m.size(), size_t(MAIL_RETRY_OFFSET));
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(le_get16(b + 4), 79);
  EXPECT_EQ(b[6], FINGER_SHOW_PLAN);
  EXPECT_EQ(le_get32(b + MAIL_COUNTERS_OFFSET + 8), 9u);
  const uint8_t* smtp = b + SMTP_CONFIG_OFFSET;
  EXPECT_EQ(smtp[12], 2);
  EXPECT_EQ(smtp[937], SMTPD2_VRFY);
  EXPECT_EQ(le_get16(smtp + 921), 3);  // tries: the retry table's length
  // These are the lengths of the string lists; the two local domains make this one 2.
  EXPECT_EQ(le_get16(smtp + 525), 2);
  EXPECT_EQ(le_get16(smtp + 531), 1);
  EXPECT_EQ(le_get16(smtp + 537), 1);
  // Three 16-bit retry values take 6 bytes, then come the patterns, the domains and the DNS
  // servers: 6 + 6 + 7 + 7 + 10 = 36. The length is given because the text holds NULs, and the
  // literal is split so that "\0" and "12" do not merge into one octal escape.
  EXPECT_EQ(m.substr(MAIL_RETRY_OFFSET), std::string("\1\0\2\0\3\0*.lan\0a.test\0b.test\0" "127.0.0.1\0", 36));

  std::string u = bytes_of(s.file("mailuser.kov"));
  const uint8_t* ub = reinterpret_cast<const uint8_t*>(u.data());
  EXPECT_EQ(le_get32(ub), 4u);
  uint32_t second = le_get32(ub + 4);
  // The sum is 29: the 4-byte stamp, then 13 fixed bytes and the strings of the first user, each
  // with its NUL.
  EXPECT_EQ(second, 4u + 13 + 2 + 1 + 6 + 2 + 1);  // header, "u", "", numbers, "p", ""
  EXPECT_EQ(le_get32(ub + second), 0u);
  // The type sits in bits 2 to 4 of this byte; the shift is done before the mask.
  EXPECT_EQ(ub[second + 12] >> 2 & 7, 3);
  // The list block follows the fixed part of the user, the name "l" with its NUL, and one empty
  // string.
  uint32_t list = second + 13 + 2 + 1;
  EXPECT_EQ(le_get32(ub + list + 6), list);  // the list's own offset
  EXPECT_EQ(le_get16(ub + list + 4), 1);     // member count
  uint32_t member = le_get32(ub + list);
  // A member has 25 fixed bytes, then an empty string and its address. Taking the rest of the file
  // also proves that nothing follows the last member.
  EXPECT_EQ(u.substr(member + 25), std::string("\0m@x\0", 5));

  std::string dumped;
  ASSERT_EQ(conf_dump(s.path, "", &dumped, &err), 0) << err;
  ScratchDir again;
  ASSERT_EQ(conf_build_text(dumped, again.path, &err), 0) << err << dumped;
  EXPECT_EQ(bytes_of(again.file("mail.kov")), m);
  EXPECT_EQ(bytes_of(again.file("mailuser.kov")), u);
}

struct BadCase {
  const char* what;
  const char* text;
  // A part of the message to look for; the wording around the key is left open.
  const char* says;
};

TEST(ConfMail, RefusesCountsKeysOfOtherTypesAndBadStrings) {
  const BadCase cases[] = {
      {"a count", "[mail.smtp]\ntries = 3\n", "mail.smtp.tries"},
      {"unknown table", "[mail.pop4]\n", "mail.pop4"},
      {"key of another type", "[mailuser]\n[[mailuser.user]]\nname = \"a\"\ntype = 1\npassword = \"x\"\n",
       "mailuser.user[1].password"},
      {"owner strings without the flag", "[mailuser]\n[[mailuser.user]]\ntype = 3\n[mailuser.user.list]\nlist_password = \"x\"\n",
       "list_password"},
      {"line end in a list", "[mail.smtp]\nlocal_domains = [\"a\\nb\"]\n", "local_domains[1]"},
      {"computed offset", "[mailuser]\n[[mailuser.user]]\nnext_offset = 5\n", "next_offset"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir s;
    std::string err;
    EXPECT_EQ(conf_build_text(c.text, s.path, &err), 1);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST(ConfMail, DumpRefusesALoopingChain) {
  ScratchDir s;
  std::string err;
  ASSERT_EQ(conf_build_text("[mailuser]\n[[mailuser.user]]\nname = \"a\"\n", s.path, &err), 0) << err;
  std::string u = bytes_of(s.file("mailuser.kov"));
  // Changing the low byte is enough, because the only record ends the chain and its offset was 0.
  // The record starts right after the 4-byte stamp, so 4 is its own position.
  u[4] = 4;  // the record's next offset: itself
  kovtest::write_file(s.file("mailuser.kov"), u);
  std::string out;
  EXPECT_EQ(conf_dump(s.path, "mailuser.kov", &out, &err), 1);
  EXPECT_NE(err.find("loops"), std::string::npos) << err;
}

}  // namespace
