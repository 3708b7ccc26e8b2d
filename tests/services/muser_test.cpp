// The mail user directory, read from a mailuser.kov that kovconf built, and
// the manager's reading of mail.kov.
#include "services/muser.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/cfg_general.h"
#include "core/fio.h"
#include "core/le.h"
#include "services/mcfg.h"
#include "tests/support/scratch.h"

namespace {

// Returns an empty string on success, so a failing comparison with "" prints the reason. The tests
// read the mail.kov and mailuser.kov that the tool leaves in the scratch directory.
std::string build(const ScratchDir& dir, const std::string& toml) {
  std::string desc = dir.file("d.toml");
  kovtest::write_file(desc, toml);
  std::string cmd = std::string(KOV_BINARY_DIR) + "/kovconf build " + desc + " " + dir.path + " 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : "kovconf failed";
}

// Holds 15 entries, the count SetUp expects. An entry added here changes that number and may also
// change which entry an address in the tests matches.
const char kUsers[] =
    "[mailuser]\nstamp = 9\n"
    "[[mailuser.user]]\nname = \"Fido\"\nfull_name = \"Fido Sysop\"\npassword = \"secret\"\n"
    "[[mailuser.user]]\nname = \"robot\"\npassword = \"x\"\n"
    "[[mailuser.user]]\nname = \"a1\"\ntype = 1\ntarget = \"a2\"\n"
    "[[mailuser.user]]\nname = \"a2\"\ntype = 1\ntarget = \"fido\"\n"
    "[[mailuser.user]]\nname = \"loop1\"\ntype = 1\ntarget = \"loop2\"\n"
    "[[mailuser.user]]\nname = \"loop2\"\ntype = 1\ntarget = \"loop1\"\n"
    "[[mailuser.user]]\nname = \"away\"\ntype = 2\nforward = \"x@far.test\"\n"
    "[[mailuser.user]]\nname = \"*@routed.test\"\ntype = 4\nhost = \"mx.routed.test\"\n"
    "[[mailuser.user]]\nname = \"*@local.test\"\ntype = 4\npattern_local = true\nhost = \"h\"\n"
    "[[mailuser.user]]\nname = \"boxer\"\ntype = 6\npassword = \"p\"\ndomain = \"Box.TEST\"\nsubdomains = true\n"
    "[[mailuser.user]]\nname = \"flat\"\ntype = 6\npassword = \"p\"\ndomain = \"flat.test\"\n"
    "[[mailuser.user]]\nname = \"*@spam.test\"\ntype = 7\nsender_list = true\n"
    "[[mailuser.user]]\nname = \"victim@*\"\ntype = 7\n"
    "[[mailuser.user]]\nname = \"news\"\ntype = 3\nfull_name = \"News list\"\n"
    "[mailuser.user.list]\nowner = \"fido@kov.test\"\n"
    "[[mailuser.user.list.members]]\naddress = \"m1@x.test\"\n"
    "[[mailuser.user.list.members]]\naddress = \"m2@x.test\"\n"
    "[[mailuser.user]]\nname = \"secret-list\"\ntype = 3\nfull_name = \"Hidden\"\n"
    "[mailuser.user.list]\nhidden = true\n";

class MuserTest : public ::testing::Test {
 protected:
  // Builds the directory with the real tool, sets the local domains and the robot's name, and only
  // then loads the index. The configuration has to be in place before a test classifies an
  // address.
  void SetUp() override {
    ASSERT_EQ(build(dir_, kUsers), "");
    cfg_.domains = {"kov.test", "fido.kov.test"};
    std::snprintf(cfg_.rec.robot_name, sizeof cfg_.rec.robot_name, "robot");
    g_smtpd_cfg = &cfg_;
    // An index left by an earlier test is dropped first, so the count below is that of this file
    // alone.
    muser_free_index();
    ASSERT_EQ(muser_load_index_from(dir_.file("mailuser.kov").c_str(), 1000), 15u);
  }
  void TearDown() override {
    muser_free_index();
    // cfg_ is a member of the fixture, so the global must not keep pointing at it.
    g_smtpd_cfg = nullptr;
  }
  ScratchDir dir_{"kovmuser"};
  SmtpdConfig cfg_;
};

struct ClassCase {
  const char* address;
  MailAddrClass cls;
  const char* entry;  // name of the matching entry, null for none
};

TEST_F(MuserTest, ClassifiesAddresses) {
  // The a1 case follows two aliases, a1 to a2 to fido, and ends at the entry Fido. The domain of
  // flat has no subdomains set, so sub.flat.test is an unknown local address that still reports
  // flat as its entry. In flat.test.evil the domain is not at the end, so it does not match at
  // all.
  const ClassCase cases[] = {
      {"fido@kov.test", MAC_LOCAL_USER, "Fido"},
      {"FIDO@Kov.Test", MAC_LOCAL_USER, "Fido"},
      {"fido", MAC_LOCAL_USER, "Fido"},
      {"nobody@kov.test", MAC_UNKNOWN_LOCAL, nullptr},
      {"fido@elsewhere.test", MAC_FOREIGN, nullptr},
      {"robot@fido.kov.test", MAC_LIST_ROBOT, nullptr},  // the robot wins over the user
      {"a1@kov.test", MAC_LOCAL_USER, "Fido"},          // an alias of an alias
      {"loop1@kov.test", MAC_UNKNOWN_LOCAL, nullptr},   // an alias loop ends
      {"away@kov.test", MAC_FORWARD, "away"},
      {"news@kov.test", MAC_LOCAL_USER, "news"},
      {"x@routed.test", MAC_PATTERN_HOST, "*@routed.test"},
      {"x@local.test", MAC_PATTERN_LOCAL, "*@local.test"},
      {"any@box.test", MAC_DOMAIN_BOX, "boxer"},
      {"any@sub.box.test", MAC_DOMAIN_BOX, "boxer"},
      {"any@sub.flat.test", MAC_UNKNOWN_LOCAL, "flat"},
      {"any@flat.test.evil", MAC_FOREIGN, nullptr},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.address);
    // Starts at a value that is neither an index nor -1, so the check for -1 below also proves
    // that the call wrote it.
    int index = -2;
    EXPECT_EQ(muser_classify(c.address, &index), c.cls);
    if (c.entry != nullptr) {
      // A negative index turned into size_t would read far outside the vector, so the test stops
      // here first.
      ASSERT_GE(index, 0);
      EXPECT_EQ((*g_muser_index)[size_t(index)].name, c.entry);
    } else if (c.cls != MAC_LIST_ROBOT) {
      EXPECT_EQ(index, -1);
    }
  }
}

// The second argument chooses the entries to compare with: true takes those with sender_list set,
// false the others. So *@spam.test bans only with true, and victim@* only with false.
TEST_F(MuserTest, BansAndBrackets) {
  EXPECT_TRUE(muser_is_banned("joe@SPAM.test", true));
  EXPECT_FALSE(muser_is_banned("joe@spam.test", false));
  EXPECT_TRUE(muser_is_banned("victim@kov.test", false));
  EXPECT_FALSE(muser_is_banned("victim@kov.test", true));
  // What follows the closing bracket is dropped. With either bracket missing, as in t2 and t3, the
  // result is null.
  char t1[] = "<a@b> SIZE=1";
  EXPECT_STREQ(muser_strip_brackets(t1), "a@b");
  char t2[] = "a@b";
  EXPECT_EQ(muser_strip_brackets(t2), nullptr);
  char t3[] = "<a@b";
  EXPECT_EQ(muser_strip_brackets(t3), nullptr);
  // The colon divides the source route from the address and belongs to neither part.
  char t4[] = "@relay.test,@r2.test:user@kov.test";
  char *route = nullptr, *addr = nullptr;
  muser_split_route(t4, &route, &addr);
  EXPECT_STREQ(route, "@relay.test,@r2.test");
  EXPECT_STREQ(addr, "user@kov.test");
}

// Every record found here is released before the next muser_find, so no lock is still held when
// the same file is opened again.
TEST_F(MuserTest, LoadsRecordsWithLocksAndRefusesAChangedFile) {
  // The alias itself has no record to show: the lookup goes on to its final target, and the fields
  // are those of Fido.
  MailUserRecord* r = muser_find("a1@kov.test", MUSER_LOCK);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, "Fido");
  EXPECT_EQ(r->text, "secret");
  EXPECT_EQ(r->full_name, "Fido Sysop");
  muser_release_record(r);

  MailUserRecord* list = muser_find("news", MUSER_NO_LOCK);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->list, nullptr);
  ASSERT_EQ(list->list->members.size(), 2u);
  EXPECT_EQ(list->list->members[1].address, "m2@x.test");
  // The list's owner is kept in the second of its strings.
  EXPECT_EQ(list->list->strings[1], "fido@kov.test");
  muser_release_record(list);

  // A rewrite of the header with mode 2 keeps the records usable.
  MailUserRecord* w = muser_find("fido", MUSER_LOCK_REWRITE);
  ASSERT_NE(w, nullptr);
  // Only the record in memory changes here. The lookup after the release shows that the new value
  // is kept.
  w->header.last_login = 12345;
  muser_release_record(w);
  MailUserRecord* again = muser_find("fido", MUSER_NO_LOCK);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->header.last_login, 12345);
  muser_release_record(again);

  // The editor wrote a new directory: what the index points at is not read.
  FileHandle* f = fio_open(dir_.file("mailuser.kov").c_str(), "+b");
  ASSERT_NE(f, nullptr);
  uint8_t stamp[4];
  // The directory was built with stamp 9, held in the first four bytes of the file in
  // little-endian order. Writing 77 there leaves every record intact, so only the stamp can make
  // the next lookup return null.
  le_put32(stamp, 77);
  ASSERT_EQ(fio_pwrite(f, 0, stamp, 4), 0);
  fio_close(f);
  EXPECT_EQ(muser_find("fido", MUSER_NO_LOCK), nullptr);
}

// The index gets one "name: full name" line for news and none for secret-list, which has hidden
// set.
TEST_F(MuserTest, HiddenListsAreLeftOutOfTheIndex) {
  std::string path = dir_.file("lists.txt");
  FileHandle* f = fio_open(path.c_str(), "wcb");
  ASSERT_NE(f, nullptr);
  muser_write_list_index(f);
  fio_close(f);
  EXPECT_EQ(kovtest::read_file(path), "news: News list\n");
  // Being hidden affects the listing alone: mail to the list is still accepted as local. The index
  // argument may be null when only the class is wanted.
  EXPECT_EQ(muser_classify("secret-list@kov.test", nullptr), MAC_LOCAL_USER);
}

// Each record begins with the offset of the next one, and the first record follows the four-byte
// stamp. A damaged link can lead backwards, so loading has to end by itself.
TEST(MuserIndex, ChainsThatLoopOrLeaveTheFileEndTheIndex) {
  ScratchDir dir("kovmuser2");
  ASSERT_EQ(build(dir, "[mailuser]\n[[mailuser.user]]\nname = \"one\"\n[[mailuser.user]]\nname = \"two\"\n"), "");
  std::string path = dir.file("mailuser.kov");
  // Point the second record back at the first.
  FileHandle* f = fio_open(path.c_str(), "+b");
  ASSERT_NE(f, nullptr);
  uint8_t b[4];
  // Offset 4 is the first record, and the four bytes read there are the position of the second.
  fio_seek(f, 4, 0);
  ASSERT_EQ(fio_read(b, 1, 4, f), 4u);
  uint32_t second = le_get32(b);
  // Now the chain runs from 4 to second and back to 4.
  le_put32(b, 4);
  ASSERT_EQ(fio_pwrite(f, second, b, 4), 0);
  fio_close(f);
  muser_free_index();
  // Both records are counted once, and the loop neither adds a third nor empties the index.
  EXPECT_EQ(muser_load_index_from(path.c_str(), 1000), 2u);
  muser_free_index();
  // A file that cannot be opened gives an empty index, not an error of its own.
  EXPECT_EQ(muser_load_index_from(dir.file("missing.kov").c_str(), 1000), 0u);
  muser_free_index();
}

// The flag of mcfg_read_file says whether the lists after the fixed blocks are wanted too. The
// same cut file is refused with true and accepted with false.
TEST(McfgFile, ReadsTheBlocksAndListsAndAddsOneSlot) {
  ScratchDir dir("kovmcfg");
  ASSERT_EQ(build(dir, "[mail.pop3]\nmax_users = 7\n[mail.common]\nstamp = 3\ncounter_dir = 41\n"
                       "[mail.smtp]\nstamp = 4\nport = 2525\ndelivery_slots = 0\nretry_minutes = [5, 60]\n"
                       "local_domains = [\"kov.test\"]\ndns_servers = [\"127.0.0.1\", \"10.0.0.1:5353\"]\n"
                       "relay_patterns = [\"*.lan\"]\n"),
            "");
  MailConfigFile m;
  ASSERT_TRUE(mcfg_read_file(dir.file("mail.kov").c_str(), true, &m));
  EXPECT_EQ(m.pop3.max_users, 7);
  EXPECT_EQ(m.common.counter_dir, 41u);
  EXPECT_EQ(m.smtp.rec.port, 2525);
  // The description asks for 0 delivery slots, and reading raises that to 1.
  EXPECT_EQ(m.smtp.rec.delivery_slots, 1);
  EXPECT_EQ(m.smtp.retry, (std::vector<uint16_t>{5, 60}));
  EXPECT_EQ(m.smtp.domains, (std::vector<std::string>{"kov.test"}));
  EXPECT_EQ(m.smtp.dns, (std::vector<std::string>{"127.0.0.1", "10.0.0.1:5353"}));
  EXPECT_EQ(m.smtp.relays, (std::vector<std::string>{"*.lan"}));
  // Cut short inside the lists: not read.
  std::string bytes = kovtest::read_file(dir.file("mail.kov"));
  // Three bytes fewer leave the fixed blocks whole and break only the lists at the end.
  kovtest::write_file(dir.file("cut.kov"), bytes.substr(0, bytes.size() - 3));
  MailConfigFile cut;
  EXPECT_FALSE(mcfg_read_file(dir.file("cut.kov").c_str(), true, &cut));
  EXPECT_TRUE(mcfg_read_file(dir.file("cut.kov").c_str(), false, &cut));
}

// The counter is raised first and then returned, so a stored 10 gives 11. A number must be on disk
// as soon as it is handed out, or a restart would hand it out again.
TEST(McfgFile, CountersAreSavedAsTheyAreHandedOut) {
  ScratchDir dir("kovmcfg2");
  ASSERT_EQ(build(dir, "[mail.common]\ncounter_txt = 10\n"), "");
  std::string saved = g_cfg_dir;
  // The counters are saved to the mail.kov in g_cfg_dir, so it has to point at the scratch
  // directory before the first mcfg_counter_next.
  g_cfg_dir = dir.path;
  MailConfigFile m;
  ASSERT_TRUE(mcfg_read_file(dir.file("mail.kov").c_str(), false, &m));
  // The counters are raised in this copy, so m keeps the values first read.
  g_mail_common = new MailCommonConfig(m.common);
  EXPECT_EQ(mcfg_counter_next(MCFG_COUNTER_TXT), 11u);
  // The description does not mention this counter, so it starts at 0 and the first number is 1.
  EXPECT_EQ(mcfg_counter_next(MCFG_COUNTER_UUCP), 1u);
  // Read into a fresh object, so the values checked come from the file and not from memory.
  MailConfigFile back;
  ASSERT_TRUE(mcfg_read_file(dir.file("mail.kov").c_str(), false, &back));
  EXPECT_EQ(back.common.counter_txt, 11u);
  EXPECT_EQ(back.common.counter_uucp, 1u);
  delete g_mail_common;
  g_mail_common = nullptr;
  g_cfg_dir = saved;
}

}  // namespace
