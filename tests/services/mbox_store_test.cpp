// The mailbox store reading and purging boxes that a crash, a full disk,
// another program or a damaged index left: mbox headers cut short, stale
// offsets, entries that share a message, sizes that no longer fit.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fio.h"
#include "services/mbox_store.h"
#include "services/mcfg.h"
#include "services/muser.h"
#include "tests/support/scratch.h"

namespace {

// The account running the test: the store touches a user's files as that
// account, and the test's own one is there whether it runs as root or not.
std::string own_account() {
  // getpwuid returns null for an id without a passwd entry, and the name then falls back to root.
  // The name is copied into the string at once, since the passwd record sits in storage that a
  // later lookup overwrites.
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Points the store's global configuration at a scratch tree for each test. The user record carries
// the account's name, which names its mbox file and its message directory, and box number 1, which
// names its index.
class MailBoxStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    for (const char* d : {"box", "users", "mbox", "txt", "uucp"}) mkdir(dir_.file(d).c_str(), 0700);
    // A path longer than its field is cut and still ends in a zero byte.
    auto set = [](char* field, size_t size, const std::string& v) { std::snprintf(field, size, "%s", v.c_str()); };
    set(common_.box_dir, sizeof common_.box_dir, dir_.file("box"));
    set(common_.user_root, sizeof common_.user_root, dir_.file("users"));
    set(common_.mbox_dir, sizeof common_.mbox_dir, dir_.file("mbox"));
    set(common_.txt_dir, sizeof common_.txt_dir, dir_.file("txt"));
    set(common_.uucp_dir, sizeof common_.uucp_dir, dir_.file("uucp"));
    // common_ lives inside the fixture, so the global has to go back to its former value before
    // the fixture is destroyed.
    saved_ = g_mail_common;
    g_mail_common = &common_;
    rec_.name = own_account();
    // This number has to agree with the box/1.box that write_index writes, or read_index would
    // look at another file.
    rec_.header.box_number = 1;
    mkdir(dir_.file("users/" + rec_.name).c_str(), 0700);
  }
  void TearDown() override { g_mail_common = saved_; }

  std::string mbox() const { return dir_.file("mbox/" + rec_.name); }
  std::string msg_file(int n) const { return dir_.file("users/" + rec_.name + "/" + std::to_string(n) + ".msg"); }
  // The index is the encoded entries back to back, MBOX_ENTRY_SIZE bytes each, with nothing before
  // or between them.
  void write_index(const std::vector<MailBoxEntry>& entries) {
    std::string data;
    for (const MailBoxEntry& e : entries) {
      uint8_t b[MBOX_ENTRY_SIZE];
      mbox_entry_encode(e, b);
      data.append(reinterpret_cast<const char*>(b), sizeof b);
    }
    kovtest::write_file(dir_.file("box/1.box"), data);
  }
  std::vector<MailBoxEntry> read_index() {
    std::vector<MailBoxEntry> entries;
    muser_box_read(rec_, &entries);
    return entries;
  }
  // The view of an entry's message, lines ended by '\n'; "-" when it does
  // not open.
  std::string view(MailBoxEntry e) {
    FileHandle* f = muser_box_open_message(rec_, &e);
    if (f == nullptr) return "-";
    StoredView v;
    stored_view_begin(&v, f, e);
    std::string out;
    const char* d;
    size_t n;
    bool starts, ends;
    // A line can arrive in several pieces, so the newline is added only after the piece that ends
    // it.
    while (stored_view_next(&v, &d, &n, &starts, &ends)) {
      out.append(d, n);
      if (ends) out += '\n';
    }
    fio_close(f);
    return out;
  }

  ScratchDir dir_{"kovmstore"};
  MailCommonConfig common_{};
  MailCommonConfig* saved_ = nullptr;
  MailUserRecord rec_;
};

// The time is the same 1700000000 that mbox_message puts before the dot in X-UIDL. Time and id
// together therefore name one stored message, and changing one side alone would make every search
// miss.
MailBoxEntry entry(uint8_t kind, int32_t ref, int32_t id, int32_t size = 100, bool deleted = false) {
  MailBoxEntry e;
  // The kind sits in the upper bits of the flags and the deleted mark is a bit of its own, so both
  // fit in one byte.
  e.flags = uint8_t((kind << MBE_KIND_SHIFT) | (deleted ? MBE_DELETED : 0));
  e.ref = ref;
  e.time = 1700000000;
  e.id = id;
  e.size = size;
  return e;
}

// A stored mbox message whose X-UIDL is 1700000000.<id>.
std::string mbox_message(int id, const std::string& body) {
  return "From a@x.test  Tue Nov 14 22:13:20 2023\nSubject: s" + std::to_string(id) +
         "\nX-UIDL: 1700000000." + std::to_string(id) + "\n\n" + body + "\n";
}

// Each case gives an mbox and an entry, and checks the ref after opening. A good ref stays, a
// stale one moves to the message with the matching X-UIDL, and a failed open is reported as -1.
TEST_F(MailBoxStore, MboxEntriesAreFoundAtLineStartsAndACutHeaderEndsTheSearch) {
  // The body holds both "From x" in mid-line and the X-UIDL of message 2. A search that accepted
  // either one here would stop in message 1 instead of at one.size().
  const std::string one = mbox_message(1, "see From x\nX-UIDL: 1700000000.2\n");  // a sender's text
  const std::string two = mbox_message(2, "body two\n");
  struct Case {
    const char* name;
    std::string box;
    int32_t ref, id;
    int32_t ref_after;  // -1: does not open
  };
  const Case cases[] = {
      {"at its offset", one + two, int32_t(one.size()), 2, int32_t(one.size())},
      {"stale: found by its X-UIDL", one + two, 7, 2, int32_t(one.size())},
      {"a stale offset inside a line is no message", one + two, int32_t(one.find("From x")), 2, int32_t(one.size())},
      {"the file ends inside the header", "From a@x.test  Tue\nSubject: cut", 0, 1, -1},
      {"the file ends inside the From line", "From a@x.test", 0, 1, -1},
      {"cut before the X-UIDL, searched", one + "From b@y.test  Tue\nSubject: cut", int32_t(one.size()), 3, -1},
      {"beyond the end", one, 1000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kovtest::write_file(mbox(), c.box);
    // A search that does not end fails the case instead of the suite.
    auto done = std::make_shared<std::promise<int32_t>>();
    // The thread is detached and may outlive this turn of the loop, so the promise is held by a
    // shared pointer that the thread's closure copies.
    std::future<int32_t> result = done->get_future();
    MailBoxEntry e = entry(MSK_MBOX, c.ref, c.id);
    // The lambda is mutable because opening writes the found offset into its own copy of e, and
    // that copy is what gets reported. A future from a promise does not wait when destroyed, so a
    // hanging search cannot block the test there.
    std::thread([this, e, done]() mutable {
      FileHandle* f = muser_box_open_message(rec_, &e);
      if (f != nullptr) fio_close(f);
      done->set_value(f != nullptr ? e.ref : -1);
    }).detach();
    // This has to be an ASSERT: get() below would wait forever for a search that never ends.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the search does not end";
    EXPECT_EQ(result.get(), c.ref_after);
  }
}

// The size in an entry is only a number kept in the index. Sizes of 0, 5, 10 and 100000 must all
// give the same full text, for mbox messages and message files alike.
TEST_F(MailBoxStore, AViewIsTheWholeMessageWhateverItsEntrysSize) {
  const std::string one = mbox_message(1, "line\r\n>From quoted\n\nlast");
  const std::string two = mbox_message(2, "next message");
  // What a view changes: the From line is dropped, "\r\n" becomes "\n", and ">From" loses its ">".
  const std::string one_view = "Subject: s1\nX-UIDL: 1700000000.1\n\nline\nFrom quoted\n\nlast\n";
  const std::string file = "From a@x.test  Tue Nov 14 22:13:20 2023\nSubject: f\n\nfile body\nend\n";
  struct Case {
    const char* name;
    uint8_t kind;
    int32_t size;
    std::string view;
  };
  const Case cases[] = {
      {"mbox, right size", MSK_MBOX, int32_t(one_view.size() + 7), one_view},
      {"mbox, size too small", MSK_MBOX, 10, one_view},
      {"mbox, size too large", MSK_MBOX, 100000, one_view},
      {"mbox, size 0", MSK_MBOX, 0, one_view},
      {"file, size too small", MSK_DIR, 5, "Subject: f\n\nfile body\nend\n"},
      {"file, size too large", MSK_DIR, 100000, "Subject: f\n\nfile body\nend\n"},
  };
  // An empty line follows each message, so the second one starts at one.size() + 1.
  kovtest::write_file(mbox(), one + "\n" + two + "\n");
  kovtest::write_file(dir_.file("users/" + rec_.name + "/1.msg"), file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For an mbox entry ref is a byte offset, here 0. For a message file it is the number in the
    // file's name, here 1 for 1.msg.
    EXPECT_EQ(view(entry(c.kind, c.kind == MSK_MBOX ? 0 : 1, 1, c.size)), c.view);
  }
  // The second message of the mbox, its trailing empty line and the file's
  // end: the view stops at the end, not one line early.
  EXPECT_EQ(view(entry(MSK_MBOX, int32_t(one.size() + 1), 2, 3)), "Subject: s2\nX-UIDL: 1700000000.2\n\nnext message\n");
}

// The first two entries share message 1 and exactly one of them is deleted, while message 2 has
// only a deleted entry. The purge must drop message 2 and keep message 1, whichever of the sharing
// entries comes first.
TEST_F(MailBoxStore, APurgeKeepsAMessageThatAKeptEntryShares) {
  struct Case {
    const char* name;
    uint8_t kind;
    bool first_deleted;  // else the second of the two entries is
  };
  const Case cases[] = {
      {"message files, the first deleted", MSK_DIR, true},
      {"message files, the second deleted", MSK_DIR, false},
      {"mbox, the first deleted", MSK_MBOX, true},
      {"mbox, the second deleted", MSK_MBOX, false},
  };
  const std::string stored = mbox_message(1, "shared");
  const std::string other = mbox_message(2, "other, deleted");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool mbox_kind = c.kind == MSK_MBOX;
    kovtest::write_file(mbox(), stored + "\n" + other + "\n");
    kovtest::write_file(msg_file(1), stored);
    kovtest::write_file(msg_file(2), other);
    // With first_deleted set the flags run deleted, kept, deleted, and otherwise kept, deleted,
    // deleted. One entry is left either way.
    std::vector<MailBoxEntry> entries = {entry(c.kind, mbox_kind ? 0 : 1, 1, 100, c.first_deleted),
                                         entry(c.kind, mbox_kind ? 0 : 1, 1, 100, !c.first_deleted),
                                         entry(c.kind, mbox_kind ? int32_t(stored.size() + 1) : 2, 2, 100, true)};
    write_index(entries);
    ASSERT_TRUE(muser_box_purge(&entries, rec_));
    std::vector<MailBoxEntry> left = read_index();
    // Checked with ASSERT because left[0] is read next.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, 1);
    EXPECT_EQ(view(left[0]), "Subject: s1\nX-UIDL: 1700000000.1\n\nshared\n");
    if (mbox_kind) {
      // Message 2 and its empty line are gone, and message 1 stays at offset 0 with its separator.
      EXPECT_EQ(kovtest::read_file(mbox()), stored + "\n");
    } else {
      EXPECT_EQ(kovtest::read_file(msg_file(1)), stored);
      EXPECT_NE(access(msg_file(2).c_str(), F_OK), 0);
    }
  }
}

TEST_F(MailBoxStore, StaleMboxOffsetsAreAllFoundAgain) {
  // The mbox was compacted but the index not rewritten: every offset is
  // stale, one message is gone.
  std::string box;
  std::vector<int32_t> at;
  for (int id = 1; id <= 5; ++id) {
    // The offset is noted before the message is added. Message 3 adds nothing, so at[2] equals
    // at[3] and entries 3 and 4 begin with the same stale ref.
    at.push_back(int32_t(box.size()));
    if (id != 3) box += mbox_message(id, "body " + std::to_string(id)) + "\n";
  }
  // The garbage line takes 15 bytes, so a message really starts at its noted offset plus 15.
  kovtest::write_file(mbox(), "garbage before\n" + box);
  std::vector<MailBoxEntry> entries;
  // Each ref is the noted offset plus 3, which is 12 bytes short: entry 1 says 3 where its message
  // starts at 15.
  for (int id = 1; id <= 5; ++id) entries.push_back(entry(MSK_MBOX, at[size_t(id - 1)] + 3, id));
  // One call corrects the whole list in place. An entry without a message must not stop the ones
  // after it from being found.
  muser_box_locate(rec_, &entries);
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    const MailBoxEntry& e = entries[size_t(id - 1)];
    if (id == 3) {
      EXPECT_EQ(e.ref, at[2] + 3) << "not found: left as it was";
      EXPECT_EQ(view(e), "-");
    } else {
      // The five bytes at the corrected offset show that it is the start of a From line, and the
      // view below shows that it is the right message.
      EXPECT_EQ(kovtest::read_file(mbox()).compare(size_t(e.ref), 5, "From "), 0);
      EXPECT_EQ(view(e), "Subject: s" + std::to_string(id) + "\nX-UIDL: 1700000000." + std::to_string(id) +
                             "\n\nbody " + std::to_string(id) + "\n");
    }
  }
}

}  // namespace
