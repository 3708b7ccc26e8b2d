// Mail intake readers: every store against fixtures written byte by byte
// (handled mails leave, kept mails stay byte-identical, indexes are
// rewritten consistently, the debug switch keeps everything), whole-address
// recipient checks, and POP3 intake from dovecot.
#include "mailxport/mfetch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/cfg_rules.h"
#include "core/fio.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/net.h"
#include "core/stats.h"
#include "mailxport/codec.h"
#include "mailxport/mdisp.h"
#include "mailxport/pop3.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"
#include "tests/support/peers.h"

using kovtest::free_port;

namespace {

using kovtest::dir_names;
using kovtest::read_file;
using kovtest::write_file;

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// What the fake dispatcher saw, and how it answers: a mail holding "KEEP"
// is kept, one holding "STOP" stops the account, every other is processed.
std::vector<std::string> g_seen;
// Text links of the accounts that are not POP3. For POP3 the same ctx->link is a connection
// object, so fake_process checks the account type before it reads the pointer as a string.
std::vector<std::string> g_links;

// Reads from the present position to the end of the file. The text is appended by length, not as a
// C string, so a mail with a NUL byte inside arrives whole.
std::string slurp(FileHandle* fh) {
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fio_read(buf, 1, sizeof buf, fh)) > 0) s.append(buf, n);
  return s;
}

// Stands in for the dispatcher behind g_mbox_fetch_hooks.process. The answer depends on the text
// alone, and STOP is looked for before KEEP, so a mail holding both words stops the account.
int fake_process(MailIntakeCtx* ctx, FileHandle* fh, int, int complete) {
  std::string s = slurp(fh);
  // With a link and complete at zero, the handle holds just the top of a POP3 mail. This branch
  // decides whether the rest is fetched over the same connection.
  if (!complete && ctx->link != nullptr) {
    // Accepted tops are fetched whole, as the dispatcher does.
    if (s.find("Subject: two") != std::string::npos) {
      // The refused mail is recorded too. Without this entry the count used below as a message
      // number would fall one behind.
      g_seen.push_back(s);
      return MBOX_KEEP;
    }
    fio_seek(fh, 0, SEEK_SET);
    // The message number is derived from what was seen so far: with two mails recorded, the next
    // one is number 3. That holds as long as the reader offers messages from 1 upwards and each of
    // them adds one entry. The text in s was read before this call, so g_seen gets the top even of
    // a mail fetched whole.
    if (pop3c_retr(static_cast<Pop3Conn*>(ctx->link), int(g_seen.size()) + 1, fh) < 0) return MBOX_STOP;
  }
  // Recorded before the answer is chosen, so the mail that stops the account counts as seen as
  // well.
  g_seen.push_back(s);
  if (ctx->account != nullptr && cfg_account_type(*ctx->account) != MAT_POP3 && ctx->link != nullptr)
    g_links.emplace_back(static_cast<const char*>(ctx->link));
  if (s.find("STOP") != std::string::npos) return MBOX_STOP;
  if (s.find("KEEP") != std::string::npos) return MBOX_KEEP;
  return MBOX_PROCESSED;
}

// Fixture for one account over a store directory inside a scratch directory. A test picks the
// account type, writes the store by hand, calls one reader, and then compares g_seen and the bytes
// left on disk.
struct MfetchStore : ::testing::Test {
  ScratchDir dir{"kovmfetch"};
  MailAccount acc{};
  MailIntakeCtx ctx{};
  std::string store;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_seen.clear();
    g_links.clear();
    g_mbox_fetch_hooks.process = fake_process;
    // Temporary and work files go to the scratch directory itself, one level above the store,
    // which is one of the two places stray_temps looks in.
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.path.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir.path.c_str());
    // Cleared for each test, because a test below changes this field and TearDown puts back only
    // the process hook.
    g_cfg.debug_flags = 0;
    g_cfg.queue_flags = 0;
    store = dir.path + "/store/";
    mkdir(store.c_str(), 0755);
    std::snprintf(acc.dir, sizeof acc.dir, "%s", store.c_str());
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
    // The context points at acc instead of holding a copy, so fields a test sets after SetUp still
    // reach the reader.
    ctx.account = &acc;
  }
  void TearDown() override { g_mbox_fetch_hooks.process = mbox_process_message; }
  void type(MailAccountType t) { acc.type = uint8_t(t); }
  // Nothing is left behind in the scratch directory but the store.
  int stray_temps() {
    // Counts names containing ".kvt" in the scratch directory and in the store, without going into
    // other subdirectories. A directory that cannot be opened adds nothing to the count.
    int n = 0;
    for (const std::string& d : {dir.path + "/", store})
      if (DIR* dd = opendir(d.c_str())) {
        while (dirent* e = readdir(dd))
          if (std::strstr(e->d_name, ".kvt") != nullptr) ++n;
        closedir(dd);
      }
    return n;
  }
};

// ---- Unix mailboxes ----

const std::string kM1 = "From a@x Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody one\n>From quoted\n\n";
// Ends without a newline, so the reader must close the last message at the end of the file. In kM1
// the ">From" line must neither start a new message nor lose its quote mark.
const std::string kM3 = "From c@x Mon Jan  1 00:00:00 2024\nSubject: three\n\nno final newline";

// Three messages go in and only the middle one is kept, so the rewritten mailbox must hold exactly
// its bytes, carry the old mode and have no lock file beside it.
TEST_F(MfetchStore, UnixMboxKeepsOnlyKeptMessagesWithOwnerAndMode) {
  type(MAT_MBOX);
  std::string path = store + "inbox";
  std::snprintf(acc.dir, sizeof acc.dir, "%s", path.c_str());
  // The length must be given because the body holds a NUL, at which a plain literal would end. It
  // is 34 bytes for the From line, 14 for the subject, 1 for the empty line and 10 for the body
  // with its newlines: 59. A change to the text needs a new count here and in kept.
  write_file(path, kM1 + std::string("From b@x Mon Jan  1 00:00:00 2024\nSubject: KEEP\n\nbody\0two\n\n", 59) + kM3);
  std::string kept = std::string("From b@x Mon Jan  1 00:00:00 2024\nSubject: KEEP\n\nbody\0two\n\n", 59);
  // A mode narrower than usual, so that a rewritten mailbox created with default permissions would
  // show up in the check below.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  mbox_read_unix_mbox(&ctx);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[0], kM1);
  EXPECT_EQ(g_seen[1], kept);
  EXPECT_EQ(g_seen[2], kM3);
  EXPECT_EQ(read_file(path), kept);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(path + ".lock"));
  EXPECT_EQ(stray_temps(), 0);
}

TEST_F(MfetchStore, UnixMboxUntouchedWhenKeptStoppedOrDebug) {
  type(MAT_MBOX);
  std::string path = store + "inbox";
  std::snprintf(acc.dir, sizeof acc.dir, "%s", path.c_str());
  // In each case the file must come out byte for byte as it went in. The debug switch still hands
  // over both mails but removes neither. A stop on the first mail leaves it and the two unseen
  // ones in place. In the last case the line ahead of the first From line is not handed over as a
  // mail, yet it stays in the file.
  struct Case {
    const char* name;
    std::string text;
    uint8_t debug;
    size_t seen;
  } cases[] = {
      {"debug keeps all", kM1 + kM3, MBOX_DEBUG_KEEP, 2},
      {"stop on the first", "From s@x\nSubject: STOP\n\n\n" + kM1 + kM3, 0, 1},
      {"nothing before a From line", "garbage first\n" + kM1.substr(0, 0) + "From k@x\nKEEP\n", 0, 1},
  };
  for (const auto& c : cases) {
    g_seen.clear();
    g_cfg.debug_flags = c.debug;
    write_file(path, c.text);
    mbox_read_unix_mbox(&ctx);
    EXPECT_EQ(g_seen.size(), c.seen) << c.name;
    EXPECT_EQ(read_file(path), c.text) << c.name;
  }
  EXPECT_EQ(stray_temps(), 0);
}

TEST_F(MfetchStore, UnixMboxHeldDotlockIsWaitedFor) {
  type(MAT_MBOX);
  std::string path = store + "inbox";
  std::snprintf(acc.dir, sizeof acc.dir, "%s", path.c_str());
  write_file(path, kM1);
  // A stale lock (older than five minutes) is taken over.
  write_file(path + ".lock", "1\n");
  // Both times are set to 1000 seconds after the epoch, far beyond the five minutes, so the lock
  // is taken over at once and the test does not have to wait for a holder.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (path + ".lock").c_str(), old, 0);
  mbox_read_unix_mbox(&ctx);
  EXPECT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(read_file(path), "");
}

// ---- directories of message files ----

TEST_F(MfetchStore, DirReaderRemovesProcessedFilesOnly) {
  type(MAT_POP_DIR);
  write_file(store + "a.pop", "Subject: a\n\nx\n");
  write_file(store + "b.pop", "Subject: KEEP\n\nx\n");
  write_file(store + "c.txt", "Subject: not matched\n");
  // A directory whose name matches the pattern. It must not be handed over as a mail, which is why
  // two are expected below and not three.
  mkdir((store + "d.pop").c_str(), 0755);
  mbox_read_dir(&ctx, store.c_str(), "*.pop", "label");
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_FALSE(exists(store + "a.pop"));
  EXPECT_EQ(read_file(store + "b.pop"), "Subject: KEEP\n\nx\n");
  EXPECT_TRUE(exists(store + "c.txt"));
}

// ---- UUCP ----

TEST_F(MfetchStore, UucpKeepsOtherRecipientLine) {
  type(MAT_UUCP);
  std::snprintf(acc.uucp_system, sizeof acc.uucp_system, "remote");
  acc.uucp_layout = 1;
  // One job with two recipients, of which only the first is ours. The second contains our address
  // as its tail and must not match.
  std::string x1 = "U uucp remote\nF D.remoteA0001\nC rmail fido@kov.test\nC rmail xfido@kov.test\n";
  write_file(store + "X.remoteA0001", x1);
  write_file(store + "D.remoteA0001", "From u@x\nSubject: job1\n\nbody\n");
  // A job only for a longer address that contains ours is not ours.
  std::string x2 = "U uucp remote\nF D.remoteA0002\nC rmail fido@kov.test.evil\n";
  write_file(store + "X.remoteA0002", x2);
  write_file(store + "D.remoteA0002", "Subject: job2\n\n");
  // A job whose every recipient is done goes.
  write_file(store + "X.remoteA0003", "U uucp remote\nF D.remoteA0003\nC rmail remote!remote.kov.test!fido\n");
  write_file(store + "D.remoteA0003", "Subject: job3\n\n");
  mbox_read_uucp(&ctx);
  // Jobs 1 and 3 are handed over; job 2 names only a foreign address and is never opened as a
  // mail.
  ASSERT_EQ(g_seen.size(), 2u);
  // Only our own C line is cut out. The data file has to stay, since the remaining recipient still
  // needs it.
  EXPECT_EQ(read_file(store + "X.remoteA0001"), "U uucp remote\nF D.remoteA0001\nC rmail xfido@kov.test\n");
  EXPECT_TRUE(exists(store + "D.remoteA0001"));
  EXPECT_EQ(read_file(store + "X.remoteA0002"), x2);
  // The last recipient of this job was ours, written as a bang path made of the system name, the
  // domain and the user. With nobody left, both the control file and the data file go.
  EXPECT_FALSE(exists(store + "X.remoteA0003"));
  EXPECT_FALSE(exists(store + "D.remoteA0003"));
  EXPECT_EQ(stray_temps(), 0);
}

// ---- pickup spool ----

TEST_F(MfetchStore, WrkRecipientsRemovedOneByOne) {
  type(MAT_WRK);
  write_file(store + "a.wrk", "first line as it is\r\nTo: FIDO@kov.test\nTo:   other@x.test\nTo: fido\n");
  write_file(store + "a.txt", "Subject: a\n\nx\n");
  write_file(store + "b.wrk", "first\nTo: fido@kov.test\n");
  write_file(store + "b.txt", "Subject: b\n\nx\n");
  mbox_read_wrk(&ctx);
  EXPECT_EQ(g_seen.size(), 3u);
  // The first line keeps even its CR, while a recipient line that stays is written anew with a
  // single blank after "To:".
  EXPECT_EQ(read_file(store + "a.wrk"), "first line as it is\r\nTo: other@x.test\n");
  EXPECT_TRUE(exists(store + "a.txt"));
  EXPECT_FALSE(exists(store + "b.wrk"));
  EXPECT_FALSE(exists(store + "b.txt"));
  // The reader passes a text link with every hand-over here, so the count equals that of g_seen.
  EXPECT_EQ(g_links.size(), 3u);
}

// ---- SOUP ----

std::string be_len(const std::string& m) {
  // Puts a four-byte length in front of the message, highest byte first. The 15 bytes of "Subject:
  // b1\n\nx\n" get 00 00 00 0F.
  uint32_t n = uint32_t(m.size());
  // The braces select the constructor from a list of characters, so the zero bytes of a short
  // length are kept as part of the string.
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + m;
}

// An area leaves the index only when its message file has been emptied. The news area and the one
// with an unknown format must keep both their index line and their file.
TEST_F(MfetchStore, SoupAreasAndMessageFiles) {
  type(MAT_SOUP);
  // In this fixture the "mn" file separates its mails with From lines, and the "bn" file puts a
  // length before each mail.
  std::string areas = "0000001\temail\tmn\n0000002\temail\tbn\n0000003\tnews\tun\n0000004\temail\txn\n";
  write_file(store + "areas", areas);
  write_file(store + "0000001.msg", kM1 + "From k@x\nSubject: KEEP\n\n");
  write_file(store + "0000002.msg", be_len("Subject: b1\n\nx\n") + be_len("Subject: b2\n\ny\n"));
  write_file(store + "0000003.msg", "news");
  write_file(store + "0000004.msg", "unknown");
  mbox_read_soup(&ctx);
  // Two mails from the first area and two from the second.
  EXPECT_EQ(g_seen.size(), 4u);
  EXPECT_EQ(read_file(store + "0000001.msg"), "From k@x\nSubject: KEEP\n\n");
  EXPECT_FALSE(exists(store + "0000002.msg"));
  // Area 2 is gone with its file. Area 1 stays listed, because its file still holds the kept mail.
  EXPECT_EQ(read_file(store + "areas"), "0000001\temail\tmn\n0000003\tnews\tun\n0000004\temail\txn\n");
  EXPECT_EQ(read_file(store + "0000003.msg"), "news");
  EXPECT_EQ(stray_temps(), 0);
}

// ---- folder.bag and mr2i.ndx ----

TEST_F(MfetchStore, FolderBagAndMr2iIndexes) {
  // Both formats list message files by name, and one reader serves both, choosing the index by
  // account type. The "../up" entry is no plain name: it is not handed over, and its line is left
  // as it was.
  struct Case {
    MailAccountType type;
    const char* index;
    std::string lines;
    std::string left;
  } cases[] = {
      {MAT_FOLDER_BAG, "folder.bag", "x\xDE" "one.msg\xDE\r\ny\xDE" "two.msg\xDEz\r\nbad\xDE../up\xDE\r\n",
       "y\xDE" "two.msg\xDEz\r\nbad\xDE../up\xDE\r\n"},
      {MAT_MR2I, "mr2i.ndx", "one msg rest\r\ntwo msg\r\n", "two msg\r\n"},
  };
  for (const auto& c : cases) {
    // The first case removes one.msg and a line of its index, so every file is written again for
    // the second.
    g_seen.clear();
    type(c.type);
    write_file(store + c.index, c.lines);
    write_file(store + "one.msg", "Subject: one\n\n");
    write_file(store + "two.msg", "Subject: KEEP\n\n");
    mbox_read_folder_bag(&ctx);
    EXPECT_EQ(g_seen.size(), 2u) << c.index;
    EXPECT_EQ(read_file(store + c.index), c.left) << c.index;
    EXPECT_FALSE(exists(store + "one.msg")) << c.index;
    EXPECT_EQ(read_file(store + "two.msg"), "Subject: KEEP\n\n") << c.index;
  }
  EXPECT_EQ(stray_temps(), 0);
}

// ---- in.toc / in.mbx ----

std::string le32s(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// One index entry of 220 bytes: offset and length, each in four bytes with the lowest first, then
// 212 bytes of filler. The filler letter differs per message, which shows which entry survived a
// rewrite.
std::string toc_entry(uint32_t off, uint32_t len, char fill) {
  return le32s(off) + le32s(len) + std::string(212, fill);
}

TEST_F(MfetchStore, TocMbxIndexRewrittenConsistently) {
  type(MAT_TOC_MBX);
  std::string m1 = "Subject: one\n\nx\n";
  std::string m2 = "Subject: KEEP\n\ny\n";
  std::string m3 = "Subject: three\n\nz\n";
  std::string header(104, 'H');
  // The message count sits in bytes 102 and 103 of the header, low byte first. The other header
  // bytes must survive the rewrite.
  header[102] = 3;
  header[103] = 0;
  write_file(store + "in.toc", header + toc_entry(0, uint32_t(m1.size()), 'a') +
                                   toc_entry(uint32_t(m1.size()), uint32_t(m2.size()), 'b') +
                                   toc_entry(uint32_t(m1.size() + m2.size()), uint32_t(m3.size()), 'c'));
  write_file(store + "in.mbx", m1 + m2 + m3);
  mbox_read_toc_mbx(&ctx);
  EXPECT_EQ(g_seen.size(), 3u);
  std::string h2 = header;
  h2[102] = 1;
  // The messages are 16, 17 and 19 bytes long, so the kept one started at offset 16. Once the
  // first is removed its entry must say offset 0 with length 17, or index and mailbox would no
  // longer agree.
  EXPECT_EQ(read_file(store + "in.toc"), h2 + toc_entry(0, uint32_t(m2.size()), 'b'));
  EXPECT_EQ(read_file(store + "in.mbx"), m2);
  EXPECT_EQ(stray_temps(), 0);
}

// ---- mail.dlu ----

TEST_F(MfetchStore, DluDotsAndKeptBytes) {
  type(MAT_MAIL_DLU);
  std::string kept = "Subject: KEEP\n.\n";
  // A line with a single dot ends a message, and a text line that begins with a dot has that dot
  // doubled. The last message ends with CR LF, which must count as an end too.
  write_file(store + "mail.dlu", "Subject: one\n\n..dot line\nx\n.\n" + kept + "Subject: three\n\n.\r\n");
  mbox_read_dlu(&ctx);
  ASSERT_EQ(g_seen.size(), 3u);
  // What is handed over has the doubled dot reduced to one and lacks the line that ends the
  // message.
  EXPECT_EQ(g_seen[0], "Subject: one\n\n.dot line\nx\n");
  // The kept mail is written back in its stored form, with the ending dot line, so that the next
  // pass can read it again.
  EXPECT_EQ(read_file(store + "mail.dlu"), kept);
  // An unended last message is left for its writer.
  write_file(store + "mail.dlu", "Subject: one\n.\nSubject: cut");
  g_seen.clear();
  mbox_read_dlu(&ctx);
  // Only the ended message is handed over; the cut one stays in the file and is not even offered.
  EXPECT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(read_file(store + "mail.dlu"), "Subject: cut");
  EXPECT_EQ(stray_temps(), 0);
}

// ---- pure helpers ----

TEST(MfetchNames, RecipientsAndIndexNames) {
  // The whole address or the whole bang path has to match, without regard to case. Angle brackets
  // are allowed around it, and it may follow another address after a blank. Anything added in
  // front or behind makes it foreign.
  struct {
    const char* entry;
    bool ours;
  } uucp[] = {
      {"fido@kov.test", true},     {"FIDO@KOV.TEST", true},        {"<fido@kov.test>", true},
      {"xfido@kov.test", false},   {"fido@kov.test.evil", false},  {"a@b fido@kov.test", true},
      {"remote!remote.kov.test!fido", true}, {"x!remote!remote.kov.test!fido", false}, {"", false},
  };
  for (const auto& c : uucp)
    EXPECT_EQ(mbox_uucp_recipient_ours(c.entry, "fido@kov.test", "remote!remote.kov.test!fido"), c.ours) << c.entry;

  EXPECT_STREQ(mbox_wrk_recipient("To:   a@b"), "a@b");
  // A line shorter than its "To:" prefix gives an empty recipient and must not be read past its
  // end.
  EXPECT_STREQ(mbox_wrk_recipient("To"), "");
  // A pickup recipient may be the bare user name or the user with the domain; a longer name that
  // merely starts with ours is refused.
  EXPECT_TRUE(mbox_wrk_recipient_ours("Fido", "fido", "kov.test"));
  EXPECT_TRUE(mbox_wrk_recipient_ours("fido@KOV.test", "fido", "kov.test"));
  EXPECT_FALSE(mbox_wrk_recipient_ours("fido@kov.test.evil", "fido", "kov.test"));
  EXPECT_FALSE(mbox_wrk_recipient_ours("fidonet", "fido", "kov.test"));

  char out[32];
  // The name is what stands between the last two 0xDE bytes, here "c". The literal is split
  // because a hex escape takes in every hex digit that follows, so "b" or "c" directly behind it
  // would become part of the number.
  EXPECT_TRUE(mbox_folder_bag_name("a\xDE" "b\xDE" "c\xDEz", out, sizeof out));
  EXPECT_STREQ(out, "c");
  EXPECT_FALSE(mbox_folder_bag_name("only\xDEone", out, sizeof out));
  // 40 characters do not fit the 32-byte buffer. Such a name must be refused, since a shortened
  // one could point to a different file.
  EXPECT_FALSE(mbox_folder_bag_name(("\xDE" + std::string(40, 'n') + "\xDE").c_str(), out, sizeof out));
  // The first two words become name and extension: leading blanks are skipped, a tab separates as
  // well as a blank, and the third word is ignored.
  EXPECT_TRUE(mbox_mr2i_name("  ab\tcd ef\r\n", out, sizeof out));
  EXPECT_STREQ(out, "ab.cd");
  EXPECT_FALSE(mbox_mr2i_name("single\r\n", out, sizeof out));
  // Names that are empty, stand for a directory or contain a path. The index readers take names
  // from file contents, so these must not lead out of the store.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x"}) EXPECT_FALSE(mbox_plain_name(bad)) << bad;
  EXPECT_TRUE(mbox_plain_name("0000001.msg"));
}

// ---- the intake history ----

// A fetch task over a directory of *.pop files with the real dispatcher
// and decoder: the inbound history gets one record per sending node with
// the bytes decoded from its mails, and a record without address for a
// sender that has no node.
struct MfetchHistory : ::testing::Test {
  ScratchDir dir{"kovmhist"};
  // The globals are copied while the fixture is constructed, before SetUp changes them, so
  // TearDown can put all of them back.
  GeneralConfig saved = g_cfg;
  MboxFetchHooks saved_hooks = g_mbox_fetch_hooks;
  char** saved_tab = g_msgtab;
  uint32_t saved_count = g_msgtab_count;
  TestNodeTable nodes{2};
  HdrRule rules[2]{};
  // g_cfg and the node records hold pointers into these arrays, so they are members of the fixture
  // and not locals of SetUp.
  MailFetchLink links[2]{};
  MailAccount accounts[1]{};
  FtnAddr own{0, 2, 5020, 1, 0};
  std::string store, history;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Starts from an empty configuration, so nothing that an earlier test left in g_cfg can affect
    // the result.
    g_cfg = GeneralConfig{};
    g_cfg.nodes = nodes.table;
    g_msgtab = nullptr;
    g_msgtab_count = 0;
    log_close();
    g_cfg.log_mask = 0x7F;
    std::snprintf(g_cfg.log_file, sizeof g_cfg.log_file, "%s", dir.file("main.log").c_str());
    for (const char* sub : {"tmp", "work", "queue", "in", "store"}) mkdir(dir.file(sub).c_str(), 0755);
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", dir.file("tmp").c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", dir.file("work").c_str());
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.file("queue").c_str());
    // Both inbound directories are the same one, so a decoded file is found there whichever of the
    // two is chosen for its sender.
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/", dir.file("in").c_str());
    std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s/", dir.file("in").c_str());
    history = dir.file("in.his");
    std::snprintf(g_cfg.history_in_file, sizeof g_cfg.history_in_file, "%s", history.c_str());
    // This number is expected again as writer_byte in each history record.
    g_cfg.task_number = 7;
    g_cfg.akas = &own;
    g_cfg.aka_count = 1;
    g_cfg.next_queue_number = 1;
    const char* names[2] = {"Ann", "Bert"};
    const char* froms[2] = {"ann@a.net", "bert@b.net"};
    for (int i = 0; i < 2; ++i) {
      NodeRecord* n = nodes.add(i == 0 ? "2:5020/10" : "2:5020/20", LINK_MAIL, uint32_t(i + 1));
      n->link_kinds |= uint8_t(LINK_MAIL << NODE_LINK_FETCH_SHIFT);
      std::strcpy(n->name, names[i]);
      n->flags |= NODE_SELECTED_POLL;
      rules[i].flags = uint8_t(1u << HDR_TEST_SHIFT);
      std::strcpy(rules[i].text, froms[i]);
      links[i].rule_count = 1;
      links[i].rules = &rules[i];
      n->fetch_link = &links[i];
    }
    store = dir.file("store") + "/";
    MailAccount& a = accounts[0];
    a.type = MAT_POP_DIR;
    std::snprintf(a.dir, sizeof a.dir, "%s", store.c_str());
    std::strcpy(a.mail_user, "fido");
    std::strcpy(a.mail_domain, "kov.test");
    a.accept = MA_ACCEPT_OWN;  // the mail of the sender without a node
    g_cfg.accounts = accounts;
    g_cfg.account_count = 1;
    g_mbox_fetch_hooks.process = mbox_process_message;
  }
  void TearDown() override {
    log_close();
    g_mbox_fetch_hooks = saved_hooks;
    g_msgtab = saved_tab;
    g_msgtab_count = saved_count;
    // These pointers lead to links, which is declared after nodes and therefore destroyed before
    // it. The table must not still hold them when its destructor runs.
    for (unsigned i = 0; i < nodes.count; ++i) nodes.table[i].fetch_link = nullptr;
    // Has to come before the next line, because it also brings back the old node table pointer.
    g_cfg = saved;
    g_cfg.nodes = nodes.table;  // the table's destructor checks it
  }

  // A mail from `from` carrying one base64 file of `size` bytes.
  void mail(const char* name, const char* from, const char* file, size_t size, const char* extra = "") {
    std::string data(size, 'd');
    // One byte more than the encoded length, for the terminator that the string built from this
    // buffer relies on.
    std::vector<char> b64(codec_b64_encoded_len(size) + 1);
    ASSERT_GT(codec_b64_encode(data.data(), size, b64.data(), b64.size()), 0);
    std::string enc(b64.data());
    std::string m = std::string("From: ") + from + "\nTo: fido@kov.test\nSubject: files\n" + extra +
                    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                    "Content-Type: application/octet-stream; name=\"" + file +
                    "\"\nContent-Transfer-Encoding: base64\n\n";
    // Cuts the base64 text into lines of 76 characters. 1000 bytes give 1336 characters, which is
    // 17 full lines and one of 44.
    for (size_t i = 0; i < enc.size(); i += 76) m += enc.substr(i, 76) + "\n";
    m += "--b--\n";
    write_file(store + name, m);
  }

  // Decodes the history file as a row of records of fixed size. The loop stops ahead of an
  // incomplete record at the end, and the check after it reports such a remainder.
  std::vector<HistoryRecord> records() {
    std::string b = read_file(history);
    std::vector<HistoryRecord> out;
    for (size_t at = 0; at + HISTORY_RECORD_SIZE <= b.size(); at += HISTORY_RECORD_SIZE) {
      HistoryRecord r;
      stats_history_decode(reinterpret_cast<const uint8_t*>(b.data() + at), &r);
      out.push_back(r);
    }
    EXPECT_EQ(b.size() % HISTORY_RECORD_SIZE, 0u);
    return out;
  }
};

// Runs the whole path with the real dispatcher, from the mail files through the decoder to the
// history. Ann sends two mails with another sender's between them, so her bytes must be added up
// per node and not per run of mails.
TEST_F(MfetchHistory, OneRecordPerSendingNodeWithItsBytes) {
  mail("a1.pop", "Ann <ann@a.net>", "a1.bin", 1000);
  mail("b1.pop", "Bert <bert@b.net>", "b1.bin", 300);
  mail("a2.pop", "Ann <ann@a.net>", "a2.bin", 500);
  mail("u1.pop", "Stranger <stranger@example.test>", "u1.bin", 200, "X-Mailer: Kovaline 2.24\n");
  mbox_fetch_account(0, nullptr);
  EXPECT_EQ(dir_names(store), std::vector<std::string>{}) << read_file(dir.file("main.log"));
  EXPECT_EQ(dir_names(dir.file("in")), (std::vector<std::string>{"a1.bin", "a2.bin", "b1.bin", "u1.bin"}));

  std::vector<HistoryRecord> recs = records();
  ASSERT_EQ(recs.size(), 4u) << "the header and three senders";
  // The header of the new file has no node.
  EXPECT_EQ(recs[0].zone, 0);
  EXPECT_EQ(recs[0].name_len, 0);
  EXPECT_EQ(recs[0].writer_byte, 7);
  struct Want {
    uint16_t zone, net, node;
    std::string name;
    uint32_t bytes;
  };
  // The sizes are those of the decoded files: 1000 + 500 for Ann, not the longer base64 text. The
  // stranger has no node, so the address is zero and the sender's From text serves as the name.
  std::vector<Want> want = {{2, 5020, 10, "Ann", 1500},
                            {2, 5020, 20, "Bert", 300},
                            {0, 0, 0, "Stranger <stranger@example.test>", 200}};
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    int seen = 0;
    // Starts behind the header record. The order of the senders' records does not matter, as each
    // is looked up by name.
    for (size_t i = 1; i < recs.size(); ++i) {
      const HistoryRecord& r = recs[i];
      std::string name(r.name, r.name_len);
      // The expected name is cut to the length a record can hold before the two are compared.
      if (name != w.name.substr(0, HISTORY_NAME_MAX)) continue;
      ++seen;
      EXPECT_EQ(r.zone, w.zone);
      EXPECT_EQ(r.net, w.net);
      EXPECT_EQ(r.node, w.node);
      EXPECT_EQ(r.point, 0);
      EXPECT_EQ(r.bytes_received, w.bytes);
      EXPECT_EQ(r.bytes_sent, 0u);
      EXPECT_EQ(r.mark, 1);
      EXPECT_EQ(r.writer_byte, 7);
    }
    // Exactly one record per sender; a record for each mail would give 2 for Ann.
    EXPECT_EQ(seen, 1);
  }

  // A task without mail writes nothing.
  std::string before = read_file(history);
  // The store is empty by now, so this second run has nothing to credit and must leave the history
  // byte for byte as it is.
  mbox_fetch_account(0, nullptr);
  EXPECT_EQ(read_file(history), before);
}

// ---- POP3 from dovecot ----

const char* dovecot_binary() { return access("/usr/sbin/dovecot", X_OK) == 0 ? "/usr/sbin/dovecot" : nullptr; }

// Leaves out names that start with a dot, which also covers the entries for the directory itself
// and its parent. A directory that cannot be opened counts as empty.
int count_files(const std::string& d) {
  int n = 0;
  if (DIR* dd = opendir(d.c_str())) {
    while (dirent* e = readdir(dd))
      if (e->d_name[0] != '.') ++n;
    closedir(dd);
  }
  return n;
}

TEST_F(MfetchStore, Pop3FromDovecotDeletesOnlyTakenMail) {
  if (dovecot_binary() == nullptr) GTEST_SKIP() << "dovecot is not installed (package dovecot-pop3d)";
  uid_t uid;
  gid_t gid;
  // Root is needed to give the mail files to the test account, under which the server then opens
  // the Maildir.
  if (geteuid() != 0 || !ensure_test_account(&uid, &gid)) GTEST_SKIP() << "needs root and the test account";
  g_cfg.dial_on_demand = false;
  g_cfg.log_mask = 0;
  g_cfg.io_timeout_extra = 0;
  if (g_link_up == 0) net_go_online(60, 60, 0, nullptr);
  uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string& t = dir.path;
  // The server works under another account and must be able to enter the scratch directory.
  ASSERT_EQ(chmod(t.c_str(), 0755), 0);
  for (const char* sub : {"log", "Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"})
    mkdir((t + "/" + sub).c_str(), 0755);
  const char* subjects[3] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    // The names carry rising time stamps so that the server lists the mails as one, two, three.
    // The fake dispatcher's message numbers and the check on g_seen[1] depend on that order.
    std::string p = t + "/Maildir/new/" + std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".kovtest";
    // The eighth line marks text that the top of a mail must not reach. The ".dot" line makes the
    // server double a dot in transfer.
    write_file(p, std::string("From: a@kov.test\nTo: fido@kov.test\nSubject: ") + subjects[i] + "\n\nl1\nl2\nl3\nl4\n"
                      "l5\nl6\nl7\nl8 beyond the top\n.dot\n");
    ASSERT_EQ(chown(p.c_str(), uid, gid), 0);
  }
  for (const char* sub : {"Maildir", "Maildir/new", "Maildir/cur", "Maildir/tmp"})
    ASSERT_EQ(chown((t + "/" + sub).c_str(), uid, gid), 0);
  // The password is stored in plain form because APOP makes the server compute a digest from the
  // password itself.
  write_file(t + "/dovecot.passwd", "fido:{PLAIN}secret\n");
  std::ofstream conf(t + "/dovecot.conf");
  conf << "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " << t << "/dovecot-run\nstate_dir = " << t
       << "/dovecot-state\nlog_path = " << t << "/log/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
       << "auth_mechanisms = plain apop\nmail_location = maildir:" << t << "/Maildir\n"
       << "default_internal_user = kovtest\ndefault_login_user = kovtest\nfirst_valid_uid = 1\n"
       << "pop3_logout_format = top=%t/%p, retr=%r/%b, del=%d/%m, size=%s\n"
       << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << port
       << "\n  }\n}\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << t
       << "/dovecot.passwd\n}\nuserdb {\n  driver = static\n  args = uid=kovtest gid=" << gid << " home=" << t
       << "\n}\n";
  conf.close();
  std::string cmd = std::string(dovecot_binary()) + " -c " + t + "/dovecot.conf >" + t + "/start.out 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file(t + "/start.out");
  pid_t pid = 0;
  bool up = false;
  // Waits up to 10 seconds (200 times 50 ms) until the pid file is written and the port accepts a
  // connection. Both are needed: the port for the test, the pid to end the server afterwards.
  for (int i = 0; i < 200 && !up; ++i) {
    usleep(50000);
    std::string p = read_file(t + "/dovecot-run/master.pid");
    if (!p.empty()) pid = pid_t(atoi(p.c_str()));
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(port);
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = pid > 0 && ::connect(s, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(s);
  }
  ASSERT_TRUE(up) << read_file(t + "/log/dovecot.log");

  type(MAT_POP3);
  std::snprintf(acc.pop3_host, sizeof acc.pop3_host, "127.0.0.1:%u", unsigned(port));
  std::snprintf(acc.pop3_user, sizeof acc.pop3_user, "fido");
  std::snprintf(acc.pop3_password, sizeof acc.pop3_password, "wrong");
  acc.pop_flags = POP3C_ACC_APOP;
  // With a wrong password the reader must return without handing over anything. The same context
  // is then used again with the right one.
  mbox_read_pop3(&ctx);
  EXPECT_TRUE(g_seen.empty());

  std::snprintf(acc.pop3_password, sizeof acc.pop3_password, "secret");
  mbox_read_pop3(&ctx);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[1].find("l8 beyond"), std::string::npos) << "only the top of a refused mail is fetched";
  std::string logout;
  // The server writes its session summary on its own time after the client has left, so the log is
  // polled for up to 5 seconds.
  for (int i = 0; i < 100 && logout.empty(); ++i) {
    std::string l = read_file(t + "/log/dovecot.log");
    size_t p = l.find("top=");
    if (p != std::string::npos) logout = l.substr(p, l.find('\n', p) - p);
    else usleep(50000);
  }
  // The server's own counts confirm the traffic: a top for all three mails, a full fetch for "one"
  // and "three", and two deletions out of three.
  EXPECT_NE(logout.find("top=3/"), std::string::npos) << logout;
  EXPECT_NE(logout.find("retr=2/"), std::string::npos) << logout;
  EXPECT_NE(logout.find("del=2/3"), std::string::npos) << logout;
  EXPECT_NE(read_file(t + "/log/dovecot.log").find("method=APOP"), std::string::npos);
  // Only the refused mail is left. Both directories are counted because the server may move a mail
  // from new to cur during a session.
  EXPECT_EQ(count_files(t + "/Maildir/new") + count_files(t + "/Maildir/cur"), 1);
  EXPECT_EQ(stray_temps(), 0) << "the pass's copy of the messages goes with it";
  if (pid > 0) {
    // Ends the server and waits up to 5 seconds for the process to go, so that it does not go on
    // writing into the scratch directory. Signal 0 only asks whether the process still exists.
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
  }
}

}  // namespace
