// File requests: the requester's record in freq.kov (found, added, purged,
// a new day), resolving a request against the alias, directory and limits
// lists, the reply, what a request may never reach, the netmail callback's
// choice of requester and the *.REQ lists.
#include "fido/freq.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/lang.h"
#include "core/le.h"
#include "fido/msg.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/main_texts.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// Gives "" for a file that cannot be opened, so a queued reply that is missing on disk shows up as
// missing text. Binary mode keeps the CR LF ends that the reply tests compare.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// One queued file: the address of its queue's node, its path and flags.
struct Queued {
  std::string to, path;
  uint32_t flags;
};

// Walks the queues in memory and reads each one's .tq file from disk, so the tests see what was
// really stored. Queues without such a file are skipped, and so are records that are not files.
// After q_shutdown() the list is empty and so is the result.
std::vector<Queued> queued() {
  std::vector<Queued> out;
  for (QueueNode* q = g_queue_list; q != nullptr; q = q->next) {
    FileHandle* f = fio_open(q_file_path(q->number, "tq").c_str(), "rbCs");
    if (f == nullptr) continue;
    QueueRecord* head = q_read_chain(f);
    // The chain is in memory by now, so the file can be closed before it is used. The chain itself
    // has to be given back with q_free_chain().
    fio_close(f);
    char to[24] = "";
    // A queue may have no node, or a node without addresses; the address then stays empty.
    if (q->node != nullptr && q->node->aka_count > 0) addr_format(to, q->node->akas[0]);
    for (QueueRecord* r = head; r != nullptr; r = r->next)
      if (q_record_type(*r) == QR_FILE) out.push_back({to, r->file.path, r->file.flags});
    q_free_chain(head);
  }
  return out;
}

// The flag that tells the reply text from the requested files in a queue. served() leaves out the
// files that have it, reply() takes only those.
constexpr uint32_t kPlainText = 0x40;

// Each test gets its own directories, lists, queues and request records. It makes files, sends a
// request line and compares what served() and reply() find in the queues.
class Freq : public ::testing::Test {
 protected:
  ScratchDir scratch{"kovfreq"};
  TestNodeTable nodes{8};
  std::string files, secret, work, queue, lists;
  std::string cwd;
  std::vector<FtnAddr> own;
  std::unique_ptr<MainTexts> texts;

  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    g_cfg = GeneralConfig{};
    g_cfg.nodes = nodes.table;
    g_node_index = nodes.index;
    files = scratch.file("files");
    secret = scratch.file("secret");
    work = scratch.file("work/");
    queue = scratch.file("queue/");
    lists = scratch.file("lists/");
    // All of them have to exist before a request is resolved.
    for (const std::string& d : {files, secret, work, queue, lists}) fs::create_directories(d);
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work.c_str());
    g_cfg.next_queue_number = 1;
    own = {addr_parse("2:5020/1")};
    g_cfg.akas = own.data();
    g_cfg.aka_count = 1;
    // One directory is listed with a trailing slash, the secure one without, so both spellings are
    // in use.
    set_list(g_cfg.freq_dirs_file, "dirs.lst", files + "/\n");
    set_list(g_cfg.freq_dirs_file_secure, "sdirs.lst", secret + "\n");
    // freq.kov lives in the working directory.
    cwd = fs::current_path().string();
    // The old working directory is kept in cwd and set again in TearDown(), before the scratch
    // directory is removed.
    fs::current_path(scratch.path);
    // The texts of the replies.
    texts = std::make_unique<MainTexts>();
    ASSERT_TRUE(texts->ok);
  }
  void TearDown() override {
    // The queues are closed while the configuration still names their directory, so this comes
    // before g_cfg is emptied.
    q_end_run();
    q_shutdown();
    fs::current_path(cwd);
    texts.reset();
    g_cfg = GeneralConfig{};
  }

  // The field must be one of the path arrays of CFG_PATH_SIZE bytes. Calling it again with the
  // same name replaces the list, and the next request already sees the new text.
  void set_list(char* field, const std::string& name, const std::string& text) {
    write_all(lists + name, text);
    std::snprintf(field, CFG_PATH_SIZE, "%s", (lists + name).c_str());
  }
  // The size matters only for the KB limit; elsewhere 10 bytes will do.
  void file(const std::string& dir, const std::string& name, size_t size = 10) {
    write_all(dir + "/" + name, std::string(size, 'x'));
  }
  // The id is what tells the requesters apart in a test. A secure node may also use the secure
  // directory list.
  NodeRecord* node(const char* addr, uint32_t id, bool secure = false) {
    NodeRecord* n = nodes.add(addr, LINK_BINKP, id);
    if (secure) n->flags |= NODE_SECURE;
    return n;
  }
  // The names without their directories, in queue order, so a test can compare the whole list at
  // once.
  std::vector<std::string> served() {
    std::vector<std::string> out;
    for (const Queued& q : queued())
      if (!(q.flags & kPlainText)) out.push_back(fs::path(q.path).filename().string());
    return out;
  }
  std::string reply() {
    std::string out;
    for (const Queued& q : queued())
      if (q.flags & kPlainText) out += read_all(q.path);
    return out;
  }
};

TEST_F(Freq, FilesLimitQueuesWhatFitsAndReplies) {
  for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) file(files, n);
  g_cfg.freq_max_files_listed = 2;
  // Without this flag the search ends at the first match and the limit of two would not be
  // reached.
  g_cfg.freq_flags = FREQ_SEARCH_ALL;
  NodeRecord* r = node("2:5020/50", 7);
  // Five files match and two fit, which leaves the three that the reply names. The result is 0
  // although files were queued: some of the request was not fulfilled.
  EXPECT_EQ(freq_resolve_line("*.txt", r), 0);
  EXPECT_EQ(served().size(), 2u);
  EXPECT_NE(reply().find("3 files were not sent: the limit is 2 files a day."), std::string::npos) << reply();
  for (const Queued& q : queued()) EXPECT_EQ(q.to, "2:5020/50");
  // The counters stay for the day: nothing more goes.
  EXPECT_EQ(freq_resolve_line("a.txt", r), 0);
  EXPECT_EQ(served().size(), 2u);
}

TEST_F(Freq, KbLimit) {
  file(files, "one.bin", 2048);
  file(files, "two.bin", 2048);
  // Each file is 2K. The first fits into 3K, both together would be 4K, so one is sent and one is
  // reported.
  g_cfg.freq_max_kb = 3;
  g_cfg.freq_flags = FREQ_SEARCH_ALL;
  NodeRecord* r = node("2:5020/50", 7);
  EXPECT_EQ(freq_resolve_line("*.bin", r), 0);
  EXPECT_EQ(served().size(), 1u);
  EXPECT_NE(reply().find("1 files were not sent: the limit is 3K a day."), std::string::npos) << reply();
}

TEST_F(Freq, FirstMatchEndsTheSearchUnlessAsked) {
  file(files, "a.txt");
  file(files, "b.txt");
  NodeRecord* r = node("2:5020/50", 7);
  // Two files match, but the first one ends the search and the request counts as fulfilled: the
  // result is 1 and no reply text is queued.
  EXPECT_EQ(freq_resolve_line("*.txt", r), 1);
  EXPECT_EQ(served().size(), 1u);
  EXPECT_EQ(reply(), "");
}

TEST_F(Freq, Passwords) {
  fs::create_directories(scratch.file("locked"));
  file(scratch.file("locked"), "p.zip");
  // The locked directory asks for one password and the alias to a file inside it for another, so
  // the cases can tell which of the two is checked.
  set_list(g_cfg.freq_dirs_file, "dirs.lst", files + "\n" + scratch.file("locked") + "/ !Secret\n");
  set_list(g_cfg.freq_magic_file, "alias.lst", "NEWS " + scratch.file("locked") + "/p.zip !Magic\n");
  struct Case {
    // Passwords match in any case, trailing spaces are dropped, and a bar works like the
    // exclamation mark. The alias checks its own password only: "news !magic" gets the file
    // without the directory's password, and that password does not open the alias.
    const char* request;
    bool found;
  } cases[] = {
      {"p.zip !SECRET", true}, {"p.zip !secret  ", true}, {"p.zip |Secret", true}, {"p.zip", false},
      {"p.zip !other", false}, {"news !magic", true},     {"NEWS", false},         {"news !Secret", false},
  };
  for (const Case& c : cases) {
    NodeRecord* r = node("2:5020/50", 7);
    size_t before = served().size();
    freq_resolve_line(c.request, r);
    EXPECT_EQ(served().size() > before, c.found) << c.request;
    // The next case starts with no queue in memory and, once the file is gone, with no record of
    // earlier requests.
    q_shutdown();
    fs::remove(scratch.file("freq.kov"));
  }
}

TEST_F(Freq, AliasNamesAnotherRequestOnce) {
  file(files, "newest.zip");
  // The two lines point at each other. LATEST becomes newest.zip, which is then looked for as a
  // file and not as an alias again.
  set_list(g_cfg.freq_magic_file, "alias.lst", "latest newest.zip\nnewest.zip latest\n");
  NodeRecord* r = node("2:5020/50", 7);
  EXPECT_EQ(freq_resolve_line("LATEST", r), 1);
  EXPECT_EQ(served(), std::vector<std::string>{"newest.zip"});
  // An alias of an alias is not followed: nothing, and no loop.
  set_list(g_cfg.freq_magic_file, "alias.lst", "a b\nb newest.zip\n");
  // The alias a leads to b and the search stops there, since no file has that name.
  EXPECT_EQ(freq_resolve_line("a", r), 0);
}

TEST_F(Freq, SecureListsOnlyForSecureNodes) {
  file(secret, "s.zip");
  // The file exists, but for an ordinary node the reply is the same as for a file that does not.
  EXPECT_EQ(freq_resolve_line("s.zip", node("2:5020/50", 7)), 0);
  EXPECT_TRUE(served().empty());
  EXPECT_NE(reply().find("Nothing was found for your request s.zip."), std::string::npos) << reply();
  EXPECT_EQ(freq_resolve_line("s.zip", node("2:5020/51", 8, true)), 1);
  EXPECT_EQ(served(), std::vector<std::string>{"s.zip"});
}

TEST_F(Freq, ReplyTextFollowsNotFound) {
  write_all(scratch.file("reply.txt"), "See our file list.\nBye.\n");
  std::snprintf(g_cfg.freq_reply_file, sizeof g_cfg.freq_reply_file, "%s", scratch.file("reply.txt").c_str());
  freq_resolve_line("none.zip", node("2:5020/50", 7));
  // The not found line comes first, then the configured text with its line ends turned into CR LF.
  EXPECT_EQ(reply(), "Nothing was found for your request none.zip.\r\nSee our file list.\r\nBye.\r\n");
}

// The limits list is keyed by the own address presented to the requester:
// here one line for the requesters of zone 2 (shown 2:5020/1) and one
// that refuses those of zone 1 (shown 1:100/1).
TEST_F(Freq, LimitsList) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) file(files, n);
  own = {addr_parse("2:5020/1"), addr_parse("1:100/1")};
  g_cfg.akas = own.data();
  g_cfg.aka_count = 2;
  g_cfg.freq_flags = FREQ_SEARCH_ALL;
  // The first line allows one file and makes the record daily with its d. The second has a pattern
  // and nothing else.
  set_list(g_cfg.freq_limits_file, "limits.lst", "2:5020/1 1 0 d\n1:*\n");
  NodeRecord* r = node("2:5020/50", 7);
  EXPECT_EQ(freq_resolve_line("*.txt", r), 0);
  EXPECT_EQ(served().size(), 1u);
  FreqRecord rec;
  // Reads back the record that the request above created or updated, to see what the limits line
  // left in it.
  ASSERT_EQ(freq_db_find_or_add(r, &rec), 1);
  EXPECT_EQ(rec.flags & FREQ_REC_DAILY, FREQ_REC_DAILY) << "made daily by the limits line";
  q_shutdown();
  // A line with only the pattern refuses every request it matches.
  EXPECT_EQ(freq_resolve_line("a.txt", node("1:200/66", 8)), 0);
  // The queues were shut down before this request, so a file of the first requester cannot hide a
  // wrong result.
  EXPECT_TRUE(served().empty());
  EXPECT_NE(reply().find("(1:*)"), std::string::npos) << reply();
}

TEST_F(Freq, RequestsNeverLeaveTheListedDirectories) {
  // This file is one level above the listed directory, just where "../outside.txt" would lead.
  file(scratch.path, "outside.txt");
  fs::create_directories(files + "/sub");
  file(files + "/sub", "deep.txt");
  // Two links inside the listed directory, one to a file and one to a directory outside it. Their
  // names are there to be matched, so the links themselves have to be refused.
  fs::create_symlink(scratch.file("outside.txt"), files + "/link.txt");
  fs::create_symlink("/etc", files + "/etcdir");
  file(files, "fine.txt");
  NodeRecord* r = node("2:5020/50", 7);
  // Tries parent paths with both kinds of slash, an absolute path, a subdirectory, both links by
  // name, and wildcards. Not even a file below the listed directory may be reached through a path.
  for (const char* bad : {"../outside.txt", "/etc/passwd", "sub/deep.txt", "..\\outside.txt", "link.txt", "..",
                          "etcdir", "*passwd*", "../*"}) {
    EXPECT_EQ(freq_resolve_line(bad, r), 0) << bad;
    EXPECT_TRUE(served().empty()) << bad;
  }
  g_cfg.freq_flags = FREQ_SEARCH_ALL;
  // With the full search on, "*" matches every name in the directory, and the one ordinary file
  // has to be all that is sent.
  EXPECT_EQ(freq_resolve_line("*", r), 1);
  EXPECT_EQ(served(), std::vector<std::string>{"fine.txt"}) << "neither the link out nor the directory";
}

TEST_F(Freq, RecordsOfRequestersWithoutNodeRecords) {
  // These records are on the stack and not in the node table, so the requester can be told apart
  // only by address.
  NodeRecord a{}, b{};
  FtnAddr aa = addr_parse("2:5020/300"), ba = addr_parse("2:5020/301");
  a.akas = &aa;
  a.aka_count = 1;
  b.akas = &ba;
  b.aka_count = 1;
  FreqRecord ra, rb, again;
  ASSERT_EQ(freq_db_find_or_add(&a, &ra), 1);
  ASSERT_EQ(freq_db_find_or_add(&b, &rb), 1);
  EXPECT_NE(ra.offset, rb.offset);
  // The key is the full address with its point, even when that is 0.
  EXPECT_EQ(ra.key, "2:5020/300.0");
  ra.files = 4;
  // The record is written back at the offset that the search stored in it, so the next search
  // finds the new count in the same place.
  ASSERT_EQ(freq_db_update(ra), 1);
  ASSERT_EQ(freq_db_find_or_add(&a, &again), 1);
  EXPECT_EQ(again.files, 4u);
  EXPECT_EQ(again.offset, ra.offset);
  // The file: the day, then the two records with their keys.
  std::string db = read_all(scratch.file("freq.kov"));
  // Two bytes for the day, then 17 bytes for each record plus its key and a NUL. Both keys have 12
  // characters, so the file has 2 + 34 + 26 = 62 bytes.
  EXPECT_EQ(db.size(), 2 + 2 * 17 + ra.key.size() + 1 + rb.key.size() + 1);
}

TEST_F(Freq, RestartKeepsOnlyDailyRecords) {
  // With this flag the requester from the node table gets a daily record, while the one known by
  // address alone does not.
  g_cfg.freq_flags = FREQ_DAILY_LISTED;
  NodeRecord* listed = node("2:5020/50", 7);
  NodeRecord stranger{};
  FtnAddr sa = addr_parse("2:5020/300");
  stranger.akas = &sa;
  stranger.aka_count = 1;
  FreqRecord l, s;
  ASSERT_EQ(freq_db_find_or_add(listed, &l), 1);
  ASSERT_EQ(freq_db_find_or_add(&stranger, &s), 1);
  l.files = 3;
  s.files = 5;
  freq_db_update(l);
  freq_db_update(s);
  // Does what a restart does to the file: daily records stay, others are dropped.
  freq_db_purge();
  FreqRecord l2, s2;
  // The stranger is looked up first on purpose. Its new record still comes after the listed one,
  // which is found at offset 2, right behind the day.
  ASSERT_EQ(freq_db_find_or_add(&stranger, &s2), 1);
  ASSERT_EQ(freq_db_find_or_add(listed, &l2), 1);
  EXPECT_EQ(l2.files, 3u) << "a daily record stays for the day";
  EXPECT_EQ(s2.files, 0u) << "a record that is not daily starts again";
  EXPECT_EQ(l2.offset, 2u);
}

TEST_F(Freq, ANewDayStartsTheCountersAgain) {
  NodeRecord* r = node("2:5020/50", 7);
  FreqRecord rec;
  ASSERT_EQ(freq_db_find_or_add(r, &rec), 1);
  rec.files = 9;
  freq_db_update(rec);
  // The file as a daemon finds it after midnight.
  std::string db = read_all(scratch.file("freq.kov"));
  time_t now = time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Gives a day of the year that is never today: day 10 becomes 11, day 364 becomes 0 and day 365
  // of a leap year becomes 1.
  uint16_t other = uint16_t((tm.tm_yday + 1) % 365);
  // The day is stored low byte first in the first two bytes of the file.
  db[0] = char(other & 0xFF);
  db[1] = char(other >> 8);
  write_all(scratch.file("freq.kov"), db);
  FreqRecord next;
  // The lookup itself notices the other day and starts the file again; no separate call is needed
  // at midnight.
  ASSERT_EQ(freq_db_find_or_add(r, &next), 1);
  EXPECT_EQ(next.files, 0u);
  db = read_all(scratch.file("freq.kov"));
  // Today's day must have been written back, or each later lookup would clear the counters again.
  EXPECT_EQ(le_get16(reinterpret_cast<const uint8_t*>(db.data())), uint16_t(tm.tm_yday));
  // A damaged file is started again as well.
  write_all(scratch.file("freq.kov"), db.substr(0, 2) + std::string(20, '\0'));
  ASSERT_EQ(freq_db_find_or_add(r, &next), 1);
  EXPECT_EQ(next.files, 0u);
}

// The netmail callback: who the requester is.
class FreqNetmail : public Freq {
 protected:
  // Makes a netmail to our own address with the wanted files in its subject. Without another
  // attribute given it is marked as a file request.
  MessageRecord request(const char* subject, const char* from, uint32_t attr = MSG_ATTR_FRQ) {
    MessageRecord m{};
    std::snprintf(m.header.subject, sizeof m.header.subject, "%s", subject);
    m.attributes = attr;
    m.orig = addr_parse(from);
    m.dest = own[0];
    return m;
  }
};

TEST_F(FreqNetmail, RightsFollowTheSessionNode) {
  file(secret, "s.zip");
  // Only this node may use the secure list, so s.zip being served tells whose rights were applied.
  NodeRecord* secure = node("2:5020/50", 7, true);
  NodeRecord* other = node("2:5020/60", 8);
  // The secure list opens only when the origin's own session brings the request. From another
  // session, or from none, the origin still gets the reply, but with ordinary rights. An origin
  // that is not in the node table is replaced by the session node, which then gets the answer.
  struct Case {
    const char* what;
    const char* from;
    NodeRecord* session;
    int result;
    size_t served;
    const char* to;
  } cases[] = {
      {"its own session", "2:5020/50", secure, 0, 1, "2:5020/50"},
      {"another node's session", "2:5020/50", other, 0, 0, "2:5020/50"},
      {"no session", "2:5020/50", nullptr, 0, 0, "2:5020/50"},
      {"unknown origin in a session", "2:5020/99", other, 0, 0, "2:5020/60"},
  };
  for (const Case& c : cases) {
    MessageRecord m = request("s.zip", c.from);
    EXPECT_EQ(freq_netmail_cb(&m, m.orig, c.session), c.result) << c.what;
    EXPECT_EQ(served().size(), c.served) << c.what;
    std::vector<Queued> all = queued();
    // A queue entry is expected even when no file is served, because the reply text is queued as
    // well. Without this check the loop below could pass on an empty list.
    ASSERT_FALSE(all.empty()) << c.what;
    for (const Queued& q : all) EXPECT_EQ(q.to, c.to) << c.what;
    q_shutdown();
  }
  // Unknown origin and no session: nobody to answer; not a request: kept.
  MessageRecord m = request("s.zip", "2:5020/99");
  // The result 0 keeps the message and 1 lets it be dropped. The second comes back only once
  // FREQ_DROP_HANDLED is set, as at the end of this test.
  EXPECT_EQ(freq_netmail_cb(&m, m.orig, nullptr), 0);
  MessageRecord plain = request("s.zip", "2:5020/50", MSG_ATTR_PVT);
  EXPECT_EQ(freq_netmail_cb(&plain, plain.orig, secure), 0);
  // Covers both calls above: neither the request without a requester nor the ordinary netmail may
  // queue anything.
  EXPECT_TRUE(queued().empty());
  // Handled requests are dropped when asked.
  g_cfg.freq_flags = FREQ_DROP_HANDLED;
  MessageRecord d = request("s.zip", "2:5020/50");
  EXPECT_EQ(freq_netmail_cb(&d, d.orig, secure), 1);
}

TEST_F(Freq, RequestLists) {
  file(files, "one.zip");
  file(files, "two.zip");
  NodeRecord* r = node("2:5020/50", 7);
  g_cfg.freq_flags = FREQ_DROP_HANDLED;
  std::string req = scratch.file("0000abcd.req");
  // The blank line is skipped and the spaces around a request are cut off. A password for a
  // directory that needs none does no harm.
  write_all(req, "one.zip\r\n   \r\n  two.zip !pw  \r\n");
  freq_process_req_file(req.c_str(), r);
  EXPECT_EQ(served(), (std::vector<std::string>{"one.zip", "two.zip"}));
  EXPECT_FALSE(fs::exists(req)) << "handled and dropped";
  q_shutdown();
  // A byte of 0x80 or above: not a request list; nothing more is read
  // and the file stays.
  write_all(req, "one.zip\r\n\x81\x82 binary\r\ntwo.zip\r\n");
  freq_process_req_file(req.c_str(), r);
  EXPECT_TRUE(fs::exists(req));
  // The line before the binary one had already been served, while two.zip after it was not read.
  EXPECT_EQ(served(), std::vector<std::string>{"one.zip"});
}

}  // namespace
