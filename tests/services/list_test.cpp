// The list engine's pieces: command words, addresses and the headers that
// keep a robot silent, the confirmation steps and digest days, codes,
// members written back into mailuser.kov, and who gets what of a post.
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fio.h"
#include "core/le.h"
#include "services/list_confirm.h"
#include "services/list_msg.h"
#include "services/list_post.h"
#include "services/list_robot.h"
#include "services/mcfg.h"
#include "services/mspool.h"
#include "services/muser.h"
#include "tests/support/scratch.h"

namespace {

// The expected offset is where the arguments begin: the length of the word plus one blank, so
// "subscribe news" gives 9 + 1 = 10 and "JOIN news" gives 5. HELP and the LIST words match without
// a blank, which is why "helpme" still counts as help with offset 4. The words that need an
// argument include the blank in the match, so a bare "subscribe" and "subscribenews" are no
// command.
TEST(ListCommands, WordsArePrefixesInAnyCase) {
  struct Case {
    const char* line;
    ListCommandCode code;
    size_t args_at;
  };
  const Case cases[] = {
      {"subscribe news", LC_SUBSCRIBE, 10}, {"JOIN news", LC_SUBSCRIBE, 5},     {"add news", LC_SUBSCRIBE, 4},
      {"get news", LC_SUBSCRIBE, 4},        {"leave news", LC_UNSUBSCRIBE, 6},  {"Unsubscribe news", LC_UNSUBSCRIBE, 12},
      {"drop news", LC_UNSUBSCRIBE, 5},     {"remove news", LC_UNSUBSCRIBE, 7}, {"unjoin news", LC_UNSUBSCRIBE, 7},
      {"help", LC_HELP, 4},                 {"helpme", LC_HELP, 4},             {"list", LC_LIST, 4},
      {"INDEX", LC_LIST, 5},                {"confirm news 12", LC_CONFIRM, 8}, {"password x", LC_PASSWORD, 9},
      {"users news", LC_USERS, 6},          {"digest news", LC_DIGEST, 7},      {"undigest news", LC_UNDIGEST, 9},
      {"subscribe", LC_NONE, 0},            {"subscribenews", LC_NONE, 0},      {"Re: hello", LC_NONE, 0},
      {"", LC_NONE, 0},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so that a match function which leaves the offset
    // untouched on LC_NONE fails the comparison with 0.
    size_t at = 99;
    EXPECT_EQ(list_match_command(c.line, &at), c.code) << c.line;
    EXPECT_EQ(at, c.args_at) << c.line;
  }
  // Everything behind the password word becomes eight stars, whatever its length and number of
  // words, so the masked line does not give away how long the password was. The word itself keeps
  // the sender's case, and lines of other commands pass through unchanged.
  EXPECT_EQ(list_masked_line("password sesame"), "password ********");
  EXPECT_EQ(list_masked_line("PASSWORD sesame more"), "PASSWORD ********");
  EXPECT_EQ(list_masked_line("users news"), "users news");
}

TEST(ListMail, BareAddressesAndUsableOnes) {
  struct Case {
    const char* value;
    const char* bare;
  };
  const Case cases[] = {
      {"Fido Sysop <fido@kov.test>", "fido@kov.test"},
      {"fido@kov.test", "fido@kov.test"},
      {"fido@kov.test (Fido Sysop)", "fido@kov.test"},
      {"\"a b\" <a.b@x.test>", "a.b@x.test"},
      {"(comment a@b.test) real@x.test", "real@x.test"},
      {"no address here", ""},
      {"<broken@x.test", ""},
      {"<>", ""},
      {"<a@b.test\x01>", ""},
      {"<a b@x.test>", ""},
      {"<@x.test>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(list_bare_address(c.value), c.bare) << c.value;
  // Length and line ends matter because an envelope file holds one address per line. An address
  // with a line feed in it would be read back as two recipients.
  EXPECT_FALSE(list_address_ok(std::string(300, 'a') + "@x.test"));
  EXPECT_FALSE(list_address_ok("a@x.test\nb@y.test"));
}

// A robot that answers automatic mail can start a loop with another robot. Auto-Submitted silences
// it unless the value is "no", where case and anything after a semicolon are ignored. List headers
// are recognised by the prefix with its hyphen, so "Listing:" does not count, and for Precedence
// the silent values are bulk, list and junk.
TEST(ListMail, WhatARobotDoesNotAnswer) {
  struct Case {
    const char* header;
    bool silent;
  };
  const Case cases[] = {
      {"Auto-Submitted: auto-replied", true},  {"Auto-Submitted: auto-generated (x)", true},
      {"Auto-Submitted: no", false},           {"auto-submitted: No ; comment", false},
      {"List-Id: <a.b>", true},                {"List-Unsubscribe: <mailto:x@y>", true},
      {"Precedence: bulk", true},              {"Precedence: LIST", true},
      {"Precedence: junk", true},              {"Precedence: first-class", false},
      {"Listing: not a list header", false},   {"X-Mailer: any", false},
  };
  ScratchDir dir("kovlist");
  for (const Case& c : cases) {
    std::string path = dir.file("m");
    // The header under test stands between two ordinary ones, so it has to be found by looking
    // through the whole header and not just at its first or last line.
    kovtest::write_file(path, std::string("From: a@b.test\r\n") + c.header + "\r\nSubject: s\r\n\r\nbody\r\n");
    FileHandle* f = fio_open(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<ListMailHeader> h;
    list_read_header(f, &h);
    std::string line;
    // Reading the body straight after the header checks that list_read_header takes the blank
    // separator line too and leaves the handle at the first body line.
    EXPECT_TRUE(list_read_body_line(f, &line));
    EXPECT_EQ(line, "body");
    fio_close(f);
    // A non-empty reason is what makes the robot stay silent, so the test compares whether there
    // is one and leaves its wording free.
    EXPECT_EQ(!list_auto_reason(h).empty(), c.silent) << c.header;
  }
}

TEST(ListMail, HeadersAreJoinedAndBounded) {
  ScratchDir dir("kovlist");
  std::string path = dir.file("m");
  // Twice the limit, so the line has to be cut. The From header behind it then shows that the rest
  // of the long line was skipped and not taken for a header of its own.
  std::string huge(LIST_HEADER_LINE_MAX * 2, 'x');
  kovtest::write_file(path, "Subject: one\r\n two\r\nX-Huge: " + huge + "\r\nFrom: a@b.test\r\n\r\n..dot\r\n");
  FileHandle* f = fio_open(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<ListMailHeader> h;
  list_read_header(f, &h);
  std::string line;
  ASSERT_TRUE(list_read_body_line(f, &line));
  fio_close(f);
  ASSERT_EQ(h.size(), 3u);
  // A folded header is kept in two forms. The value has the line break and the leading blank
  // joined into one space, for comparing, while raw keeps the bytes as they came, so that a post
  // can be passed on with its folding intact.
  EXPECT_EQ(h[0].value, "one two");
  EXPECT_EQ(h[0].raw, "Subject: one\r\n two\r\n");
  // The two extra bytes leave room for the CR LF at the end of the raw text.
  EXPECT_LE(h[1].raw.size(), LIST_HEADER_LINE_MAX + 2);
  EXPECT_EQ(h[2].value, "a@b.test");
  EXPECT_EQ(line, ".dot") << "the transparency dot is taken off";
}

// Builds a list in memory with nothing set but the expiry time. Zero days means that members are
// not asked to confirm.
MailListRecord list_with_expiry(uint16_t days) {
  MailListRecord l;
  l.fixed.expiry_days = days;
  return l;
}

// Builds a member at a given point of the confirmation sequence. State 0 is judged by the start of
// the period, states 1 to 3 by the deadline of the request last sent.
MailListMember in_state(unsigned state, uint32_t deadline, uint32_t period_start) {
  MailListMember m;
  m.set_state(state);
  m.fixed.confirm_deadline = deadline;
  m.fixed.period_start = period_start;
  return m;
}

// In state 0 a request is due once expiry_days have passed since period_start: with 30 days, a
// start 29 days ago is still running and one 31 days ago is over. States 1 to 3 count the requests
// sent. A passed deadline brings the next request in states 1 and 2 and the last notice in state
// 3. State 4 is the end of the sequence, so even a passed deadline leads to nothing.
TEST(ListConfirm, StepsOfTheSequence) {
  // A fixed time handed in as a parameter keeps the cases independent of the clock.
  const uint32_t now = 2000000000u;
  struct Case {
    const char* name;
    uint16_t days;
    unsigned state;
    uint32_t deadline, period_start;
    ListConfirmStep step;
  };
  const Case cases[] = {
      {"no expiry", 0, 0, 0, 0, LCS_NOTHING},
      {"period running", 30, 0, 0, now - 29 * 86400, LCS_NOTHING},
      {"period over", 30, 0, 0, now - 31 * 86400, LCS_REQUEST},
      {"first request open", 30, 1, now + 10, 0, LCS_NOTHING},
      {"second request due", 30, 1, now - 1, 0, LCS_REQUEST},
      {"third request due", 30, 2, now - 1, 0, LCS_REQUEST},
      {"third request open", 30, 3, now + 1, 0, LCS_NOTHING},
      {"last notice due", 30, 3, now - 1, 0, LCS_LAST_NOTICE},
      {"suspended, left alone", 30, 4, now - 1, 0, LCS_NOTHING},
  };
  for (const Case& c : cases) {
    MailListRecord l = list_with_expiry(c.days);
    EXPECT_EQ(list_confirm_step(l, in_state(c.state, c.deadline, c.period_start), now), c.step) << c.name;
  }
}

// The low seven bits of digest_days are weekdays with Sunday as bit 0, so 0x01 matches this date
// and 0x02 does not. Bit 0x80 switches to days of the month, where day n is bit n - 1: the 27th
// needs 1u << 26. With that bit set the weekday bits no longer count, so 0x81 with an empty month
// mask is no digest day although it is a Sunday.
TEST(ListConfirm, DigestDaysByWeekdayOrDayOfMonth) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 27;  // a Sunday
  // Noon keeps the date clear of midnight, and tm_isdst = -1 lets mktime decide about summer time,
  // so the local date stays the 27th in the zone the test runs in.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  time_t sunday = mktime(&tm);
  struct Case {
    uint8_t days;
    uint32_t month_days;
    bool digest;
  };
  const Case cases[] = {
      {0x01, 0, true},           {0x02, 0, false},  {0x7F, 0, true}, {0x00, 0, false},
      {0x80, 1u << 26, true},    {0x80, 1u << 25, false}, {0x81, 0, false},
  };
  for (const Case& c : cases) {
    MailListRecord l;
    l.fixed.digest_days = c.days;
    l.fixed.digest_month_days = c.month_days;
    EXPECT_EQ(list_is_digest_day(l, sunday), c.digest) << int(c.days) << " " << c.month_days;
  }
}

// A code is non-zero and below 2^31. Among 200 draws from that range the chance of even one repeat
// is about 1 in 100000, so the bound of more than 195 different codes leaves room for chance but
// catches a generator that repeats itself.
TEST(ListConfirm, CodesAreRandomThirtyOneBits) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint32_t c = 0;
    ASSERT_TRUE(list_new_code(&c));
    EXPECT_NE(c, 0u);
    EXPECT_LT(c, 0x80000000u);
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 195u) << "codes of one address repeat";
}

// ---- with a mailuser.kov built by kovconf ----

std::string build(const ScratchDir& dir, const std::string& toml) {
  // Writes the description into the directory and has the kovconf program turn it into the binary
  // files there, so the tests read what the real builder writes. An empty string means success,
  // which lets the callers compare with "" and see the message when it fails.
  std::string desc = dir.file("d.toml");
  kovtest::write_file(desc, toml);
  std::string cmd = std::string(KOV_BINARY_DIR) + "/kovconf build " + desc + " " + dir.path + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? "" : "kovconf failed";
}

// ListBackend is a table of plain function pointers that cannot reach the fixture, so what they
// record lives in globals. SetUp clears the submitted numbers, while g_next_number just runs on,
// so no test may count on a particular spool number.
std::vector<uint32_t> g_submitted;
uint32_t g_next_number = 0x100;
uint32_t next_number() { return g_next_number++; }
void submitted(uint32_t n) { g_submitted.push_back(n); }
// Looks the name up under a lock and hands the lock on with the list, so a caller that gets a list
// must give it back through release_list. A user that is no list is released here, since the
// caller gets null and has nothing to release.
MailListRecord* find_list(const char* name) {
  MailUserRecord* rec = muser_find(name, MUSER_LOCK);
  if (rec == nullptr) return nullptr;
  if (rec->list) return rec->list.get();
  muser_release_record(rec);
  return nullptr;
}
// The lock belongs to the user record, which the list reaches through its owner pointer.
void release_list(MailListRecord* l) { muser_release_record(l->owner); }
// The initialisers go by position, so they must stay in the order of ListBackend's fields.
const ListBackend kBackend = {next_number, submitted, muser_write_list_index, find_list, release_list, nullptr};

// Each test gets a fresh mailuser.kov with three users, the list "trio" being the middle one,
// together with a spool directory and a list environment. The member index and the configuration
// pointer are global, so TearDown has to drop both before the fixture's own members go away.
class ListStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The five members differ in one trait each: a is ordinary, b wants no copy of its own posts,
    // c takes digests, quiet posts without receiving, and mute receives without being allowed to
    // post. The user "last" lies behind the list, to show that changes to the list leave later
    // records readable.
    ASSERT_EQ(build(dir_, "[mailuser]\nstamp = 3\n"
                          "[[mailuser.user]]\nname = \"fido\"\npassword = \"x\"\n"
                          "[[mailuser.user]]\nname = \"trio\"\nfull_name = \"Trio\"\ntype = 3\n"
                          "[mailuser.user.list]\nowner = \"owner@kov.test\"\nbounce = \"bounces@kov.test\"\n"
                          "members_post = true\nposter_by_envelope = true\n"
                          "[[mailuser.user.list.members]]\naddress = \"a@x.test\"\nreceives = true\nmay_post = true\n"
                          "[[mailuser.user.list.members]]\naddress = \"b@x.test\"\nreceives = true\nmay_post = true\n"
                          "no_own_copy = true\n"
                          "[[mailuser.user.list.members]]\naddress = \"c@x.test\"\nreceives = true\nmay_post = true\n"
                          "digest = true\n"
                          "[[mailuser.user.list.members]]\naddress = \"quiet@x.test\"\nmay_post = true\n"
                          "[[mailuser.user.list.members]]\naddress = \"mute@x.test\"\nreceives = true\n"
                          "[[mailuser.user]]\nname = \"last\"\npassword = \"y\"\n"),
              "");
    path_ = dir_.file("mailuser.kov");
    cfg_.domains = {"kov.test"};
    g_smtpd_cfg = &cfg_;
    // An index left loaded would describe another file, so it is dropped before the new one is
    // read. The count of 3 is the number of users in the description.
    muser_free_index();
    ASSERT_EQ(muser_load_index_from(path_.c_str(), 100), 3u);
    spool_ = dir_.file("spool/");
    std::filesystem::create_directories(spool_);
    env_.dir = spool_;
    env_.domain = "kov.test";
    env_.robot = "listserv";
    env_.be = &kBackend;
    g_submitted.clear();
  }
  void TearDown() override {
    muser_free_index();
    // The pointer refers to cfg_, which is destroyed with the fixture.
    g_smtpd_cfg = nullptr;
  }
  std::vector<std::string> addresses(const MailListRecord& l) const {
    std::vector<std::string> out;
    for (const MailListMember& m : l.members) out.push_back(m.address);
    return out;
  }
  // The members as a fresh load from the file sees them.
  std::vector<std::string> reloaded() {
    // Dropping the index forces the next lookup to go to the file, so the result shows what was
    // stored and not what memory holds. The tests release their own record before they call this.
    muser_free_index();
    EXPECT_EQ(muser_load_index_from(path_.c_str(), 100), 3u);
    MailUserRecord* rec = muser_find("trio", MUSER_NO_LOCK);
    EXPECT_NE(rec, nullptr);
    if (rec == nullptr) return {};
    // The addresses are copied out before the release, because the list belongs to the record.
    std::vector<std::string> out = addresses(*rec->list);
    muser_release_record(rec);
    return out;
  }
  std::string message(const std::string& text) {
    // One fixed name, so each call overwrites the message before it.
    std::string p = dir_.file("in.msg");
    kovtest::write_file(p, text);
    return p;
  }
  // Envelopes of what was submitted, in order.
  std::vector<std::string> envelopes() const {
    std::vector<std::string> out;
    // The envelope lies in the spool under the message's number with the ending .dlv, next to the
    // .msg file.
    for (uint32_t n : g_submitted) out.push_back(kovtest::read_file(mspool_path(spool_, n, ".dlv")));
    return out;
  }
  ScratchDir dir_{"kovlist"};
  std::string path_, spool_;
  SmtpdConfig cfg_;
  ListEnv env_;
};

// Changes go through the list in memory and the file together, and the indexes refer to the list
// as it stands at that moment. After the append it is a, b, c, quiet, mute, new. Removing 0 leaves
// b, c, quiet, mute, new, so removing 2 takes quiet, and member 0 in the rewrite is b. The reload
// must then give the same four addresses in the same order.
TEST_F(ListStoreTest, MembersAreAppendedRemovedAndRewrittenInPlace) {
  MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(rec, nullptr);
  MailListRecord* l = rec->list.get();
  MailListMember m;
  m.address = "new@x.test";
  m.fixed.flags = MMEMBER_RECEIVES;
  l->members.push_back(m);
  // The new member has to be in the vector first, since the call takes its index and writes what
  // stands there.
  ASSERT_TRUE(list_store_member(l, l->members.size() - 1, LIST_APPEND));
  ASSERT_TRUE(list_store_member(l, 0, LIST_REMOVE));  // the first: the list's own link changes
  ASSERT_TRUE(list_store_member(l, 2, LIST_REMOVE));  // one in the middle
  l->members[0].fixed.confirm_code = 4242;
  ASSERT_TRUE(list_store_member(l, 0, LIST_REWRITE));
  std::vector<std::string> now = addresses(*l);
  EXPECT_EQ(now, (std::vector<std::string>{"b@x.test", "c@x.test", "mute@x.test", "new@x.test"}));
  muser_release_record(rec);
  EXPECT_EQ(reloaded(), now);
  MailUserRecord* again = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->list->members[0].fixed.confirm_code, 4242u);
  // Appended again after removals: the last member's link is the one used.
  MailListMember m2;
  m2.address = "tail@x.test";
  again->list->members.push_back(m2);
  ASSERT_TRUE(list_store_member(again->list.get(), again->list->members.size() - 1, LIST_APPEND));
  muser_release_record(again);
  EXPECT_EQ(reloaded().back(), "tail@x.test");
  // The records behind the list are where they were.
  MailUserRecord* last = muser_find("last", MUSER_NO_LOCK);
  EXPECT_NE(last, nullptr);
  muser_release_record(last);
}

// A crash leaves the file as one of the writes left it. The count comes
// last: what a crash before it leaves is a chain the readers (the
// mailer's and kovconf's) take whole.
TEST_F(ListStoreTest, ACrashBeforeTheCountLeavesAWholeChain) {
  MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(rec, nullptr);
  MailListRecord* l = rec->list.get();
  // The member count is a 16-bit field four bytes into the list's own record.
  const uint32_t count_at = l->fixed.own_offset + 4;
  MailListMember m;
  m.address = "new@x.test";
  l->members.push_back(m);
  ASSERT_TRUE(list_store_member(l, l->members.size() - 1, LIST_APPEND));
  std::string appended = kovtest::read_file(path_);
  ASSERT_TRUE(list_store_member(l, 1, LIST_REMOVE));
  std::string removed = kovtest::read_file(path_);
  muser_release_record(rec);
  struct Case {
    const char* name;
    const std::string* file;
    uint16_t count;  // the count the crash left
    std::vector<std::string> members;
  };
  // A reader stops at the count or at the end of the chain, whichever comes first. With six
  // members linked and a count of 5, the new one is not seen yet. With five left and a count of 6,
  // the chain's end stops the reader. Neither state loses a member that was not being changed.
  const Case cases[] = {
      {"appended and linked, not counted", &appended, 5,
       {"a@x.test", "b@x.test", "c@x.test", "quiet@x.test", "mute@x.test"}},
      {"unlinked, not counted", &removed, 6, {"a@x.test", "c@x.test", "quiet@x.test", "mute@x.test", "new@x.test"}},
      {"done", &removed, 5, {"a@x.test", "c@x.test", "quiet@x.test", "mute@x.test", "new@x.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state = *c.file;
    // Only the count is put back in a copy of the file, which gives the bytes a crash just before
    // the last write would leave.
    le_put16(reinterpret_cast<uint8_t*>(state.data()) + count_at, c.count);
    kovtest::write_file(path_, state);
    EXPECT_EQ(reloaded(), c.members);
    std::string cmd = std::string(KOV_BINARY_DIR) + "/kovconf dump " + dir_.path + " mailuser.kov >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

TEST_F(ListStoreTest, AFileRewrittenMeanwhileIsNotWritten) {
  MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(rec, nullptr);
  std::string before = kovtest::read_file(path_);
  // The editor wrote the file again: another stamp.
  std::string changed = before;
  // The stamp is the first four bytes of the file. It was 3 when the record was loaded, so 77
  // tells the writer that its offsets may no longer hold.
  le_put32(reinterpret_cast<uint8_t*>(changed.data()), 77);
  kovtest::write_file(path_, changed);
  MailListMember m;
  m.address = "new@x.test";
  rec->list->members.push_back(m);
  EXPECT_FALSE(list_store_member(rec->list.get(), rec->list->members.size() - 1, LIST_APPEND));
  // A refused append takes the pushed member out again, and a refused removal below keeps its
  // member, so the list in memory still has the five members it was loaded with.
  EXPECT_EQ(rec->list->members.size(), 5u);
  EXPECT_FALSE(list_store_member(rec->list.get(), 0, LIST_REMOVE));
  EXPECT_EQ(rec->list->members.size(), 5u);
  muser_release_record(rec);
  EXPECT_EQ(kovtest::read_file(path_), changed);
}

// The stamp alone cannot show this change. The offsets in the loaded record now point at other
// data, so a write by offset would damage the new file, and a rewrite, a removal and the digest
// issue must all be refused with the file left byte for byte as it was.
TEST_F(ListStoreTest, AFileRebuiltUnderTheSameStampIsNotWritten) {
  MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(rec, nullptr);
  // Built again with the same stamp, one user more in front: every record
  // moved.
  ScratchDir other("kovlist");
  ASSERT_EQ(build(other, "[mailuser]\nstamp = 3\n[[mailuser.user]]\nname = \"first\"\npassword = \"z\"\n"
                         "[[mailuser.user]]\nname = \"trio\"\ntype = 3\n[mailuser.user.list]\n"
                         "[[mailuser.user.list.members]]\naddress = \"z@x.test\"\n"),
            "");
  std::string moved = kovtest::read_file(other.file("mailuser.kov"));
  kovtest::write_file(path_, moved);
  MailListRecord* l = rec->list.get();
  l->members[1].fixed.confirm_code = 9;
  EXPECT_FALSE(list_store_member(l, 1, LIST_REWRITE));
  EXPECT_FALSE(list_store_member(l, 2, LIST_REMOVE));
  l->fixed.digest_issue = 5;
  EXPECT_FALSE(list_store_issue(l));
  muser_release_record(rec);
  EXPECT_EQ(kovtest::read_file(path_), moved);
}

// One post and what should come of it. The flags are changed by first setting flags52_or and then
// keeping flags52_and, so 0 and 0xFF leave them alone. An empty sender is a bounce, while a null
// sender goes with the list's own digest.
struct PostCase {
  const char* name;
  const char* sender;  // null: none
  uint8_t flags52_or, flags52_and;
  const char* moderator;
  bool resend;
  ListPostResult result;
  std::vector<std::string> envelopes;
};

// An envelope's first line is its sender and the rest are recipients. Posts go out under the
// bounce address, so failures reach it and not the poster. Notices and forwarded bounces have an
// empty sender, which keeps them from causing bounces in turn. An ordinary post skips c, who takes
// digests, and quiet, who does not receive; the digest goes to c alone.
TEST_F(ListStoreTest, WhoGetsWhatOfAPost) {
  const uint8_t all = 0xFF;
  const PostCase cases[] = {
      {"a member posts", "a@x.test", 0, all, "", false, LIST_POSTED,
       {"bounces@kov.test\na@x.test\nb@x.test\nmute@x.test\n"}},
      {"no own copy", "b@x.test", 0, all, "", false, LIST_POSTED,
       {"bounces@kov.test\na@x.test\nmute@x.test\n"}},
      {"a member who may not post", "mute@x.test", 0, all, "", false, LIST_REFUSED, {"\nmute@x.test\n"}},
      {"a non-member, members only", "out@y.test", 0, all, "", false, LIST_REFUSED,
       {"\nout@y.test\nowner@kov.test\n"}},
      {"a non-member, open posting", "out@y.test", MLIST52_OPEN_POSTING, all, "", false, LIST_POSTED,
       {"bounces@kov.test\na@x.test\nb@x.test\nmute@x.test\n"}},
      {"a list without posting", "a@x.test", 0, uint8_t(~MLIST52_POSTING), "", false, LIST_REFUSED,
       {"\na@x.test\n"}},
      {"moderated", "a@x.test", 0, all, "mod@kov.test", false, LIST_REFUSED, {"\nmod@kov.test\n"}},
      {"the moderator posts", "a@x.test", 0, all, "A@X.test", false, LIST_POSTED,
       {"bounces@kov.test\na@x.test\nb@x.test\nmute@x.test\n"}},
      {"a bounce", "", 0, all, "", false, LIST_POSTED, {"\nbounces@kov.test\n"}},
      {"the digest", nullptr, 0, all, "", true, LIST_POSTED, {"bounces@kov.test\nc@x.test\n"}},
  };
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_submitted.clear();
    MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
    ASSERT_NE(rec, nullptr);
    MailListRecord* l = rec->list.get();
    l->fixed.flags52 = uint8_t((l->fixed.flags52 | c.flags52_or) & c.flags52_and);
    l->strings[MLS_MODERATOR] = c.moderator;
    // The From header names a stranger in every case. The list has poster_by_envelope set, so the
    // outcome must follow the envelope sender, and a member's post passes in spite of that header.
    std::string p = message("From: Someone <someone@y.test>\r\nSubject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(list_post(c.sender, l, p, env_, nullptr, c.resend), c.result);
    EXPECT_EQ(envelopes(), c.envelopes);
    muser_release_record(rec);
  }
  // Without a bounce address a bounce is postmaster's.
  MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(rec, nullptr);
  rec->list->strings[MLS_BOUNCE].clear();
  EXPECT_EQ(list_post("", rec->list.get(), message("Subject: x\r\n\r\nx\r\n"), env_, nullptr, false),
            LIST_BOUNCE_TO_POSTMASTER);
  muser_release_record(rec);
}

// The poster's From and Reply-To are dropped and the list's own lines follow the headers that were
// kept. The folded Subject goes through with its line break and tab, and the doubled dot stays
// doubled, because the spooled message is still in transmission form.
TEST_F(ListStoreTest, ThePostsHeaderIsRewrittenAsTheListSays) {
  MailUserRecord* rec = muser_find("trio", MUSER_LOCK);
  ASSERT_NE(rec, nullptr);
  MailListRecord* l = rec->list.get();
  l->fixed.flags52 |= MLIST52_FROM | MLIST52_REPLY_TO | MLIST52_SENDER;
  std::string p = message("From: A <a@x.test>\r\nReply-To: a@x.test\r\nSubject: hi\r\n\tthere\r\n\r\n..dot\r\n");
  ASSERT_EQ(list_post("a@x.test", l, p, env_, nullptr, false), LIST_POSTED);
  ASSERT_EQ(g_submitted.size(), 1u);
  std::string m = kovtest::read_file(mspool_path(spool_, g_submitted[0], ".msg"));
  EXPECT_EQ(m,
            "Subject: hi\r\n\tthere\r\nFrom: \"Trio\" <trio@kov.test>\r\nReply-To: trio@kov.test\r\n"
            "Sender: \"Trio\" <trio@kov.test>\r\nMailing-list: trio\r\n\r\n..dot\r\n");
  // The poster's last post was written back.
  EXPECT_NE(l->members[0].fixed.last_post, 0u);
  muser_release_record(rec);
}

}  // namespace
