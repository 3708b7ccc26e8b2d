// The directory link's callbacks on a scratch link directory that a hostile
// peer shares with us: what a collector can see while we send, what we
// refuse to read or overwrite, and when a source may go.
#include "sessions/dlink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/log.h"
#include "core/md5.h"
#include "fido/inb.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_names;
using kovtest::read_file;
using kovtest::write_file;

// The array reference lets the compiler deduce N, so snprintf cuts an overlong string at the real
// field size and still ends it with a null byte. A plain pointer would not compile here.
template <size_t N>
void put(char (&field)[N], const std::string& s) {
  std::snprintf(field, N, "%s", s.c_str());
}

// The link, inbound and temp directories lie side by side under one scratch root, so whatever a
// test puts next to them, such as a victim or a secret file, is outside the area the link may
// touch. g_cfg is shared by the whole process, hence the saved copy that TearDown puts back.
class DlinkEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    saved_ = g_cfg;
    // The log is closed before log_file changes, so that a log opened under the old settings does
    // not stay in use.
    log_close();
    // The trailing slash matters: paths are built by plain concatenation, as in link_ + "a.pkt".
    link_ = scratch_.file("link") + "/";
    inbound_ = scratch_.file("inbound") + "/";
    temp_ = scratch_.file("temp") + "/";
    for (const std::string& d : {link_, inbound_, temp_}) mkdir(d.c_str(), 0755);
    put(g_cfg.temp_dir, temp_);
    put(g_cfg.log_file, scratch_.file("kov.log"));
    g_cfg.log_mask = 0x7F;
    g_cfg.log_echo = false;
    g_cfg.log_max_kb = 0;
    // With no flags set, a collected source is deleted;
    // CollectedFilesStayWhenTheConfigurationSaysSo sets the flag that keeps it.
    g_cfg.ftp_flags = 0;
    g_cfg.idle_level = 0;
    ctx_.dir = link_;
    ctx_.history = &history_;
    // This one open context serves the sends and fetches of a test. TheSourceGoesOnlyAsItWasCopied
    // is the exception: it closes and reopens it between its cases.
    ASSERT_TRUE(dlink_open_dir(&ctx_));
  }
  void TearDown() override {
    // The context and the log are closed while the test's settings still hold; g_cfg comes back
    // last.
    dlink_ctx_close(&ctx_);
    log_close();
    g_cfg = saved_;
  }
  std::string log() {
    // Closing first makes sure that the messages logged so far are in the file when it is read.
    log_close();
    return read_file(scratch_.file("kov.log"));
  }

  // One file through the send callbacks as the queue engine drives them.
  int send(const std::string& name, const std::string& data) {
    TransferFile tf;
    tf.name = name;
    // When the open is refused there is no destination, so neither a write nor an abort follows.
    int r = dlink_open_dest(nullptr, &tf, &ctx_);
    if (r != 0) return r;
    r = dlink_write(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &ctx_);
    if (r != 0) {
      // A failed write must end in an abort, because dlink_close would publish the incomplete
      // copy. The caller gets the code of the write.
      dlink_abort(1, &tf, &ctx_);
      return r;
    }
    return dlink_close(nullptr, &tf, &ctx_);
  }

  // One fetch as received-file processing asks for it.
  int fetch(int cls, ReceivedFile* rf) {
    // The record is cleared for each fetch, so that a reused rf carries no name, path or size over
    // from the last file. The MD5 state is set up afterwards, since the memset would wipe it.
    std::memset(rf, 0, sizeof *rf);
    md5_init(&rf->md5);
    // state_ belongs to the fixture and its address goes into each call, so what one fetch stores
    // there is available to the next.
    return dlink_fetch_next(cls, inbound_.c_str(), rf, &state_, nullptr, &ctx_);
  }

  ScratchDir scratch_{"kovdlink"};
  GeneralConfig saved_;
  std::string link_, inbound_, temp_;
  HistoryRecord history_{};
  DlinkCtx ctx_;
  void* state_ = nullptr;
};

// ---------------------------------------------------------------- sending

TEST_F(DlinkEnv, AFileShowsUnderItsNameOnlyWhenComplete) {
  TransferFile tf;
  tf.name = "big.bin";
  ASSERT_EQ(dlink_open_dest(nullptr, &tf, &ctx_), 0);
  std::string block(9180, 'x');
  ASSERT_EQ(dlink_write(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &ctx_), 0);
  // What a collecting peer sees in the middle of the copy.
  EXPECT_EQ(dir_names(link_), std::vector<std::string>{});
  // The partial copy exists, but inside DLINK_TEMP_DIR. dlink_close renames it into the link
  // directory, so the name appears with all its bytes at once.
  EXPECT_EQ(dir_names(link_ + DLINK_TEMP_DIR).size(), 1u);
  ASSERT_EQ(dlink_close(nullptr, &tf, &ctx_), 0);
  EXPECT_EQ(dir_names(link_), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(read_file(link_ + "big.bin"), block);
  EXPECT_EQ(dir_names(link_ + DLINK_TEMP_DIR), std::vector<std::string>{});
  EXPECT_EQ(history_.bytes_sent, 9180u);
}

// Both kinds of refusal return 1 from send and differ in the log: 573 for a name that is already
// there, 926 for one that cannot be a plain entry of the directory.
TEST_F(DlinkEnv, NothingOfThePeersIsOverwritten) {
  write_file(link_ + "taken.pkt", "the peer has not collected this yet");
  std::string victim = scratch_.file("victim");
  write_file(victim, "ours");
  // The target is an existing file outside the link directory, so a send that followed the link
  // would turn "ours" into "new data".
  ASSERT_EQ(symlink(victim.c_str(), (link_ + "link.pkt").c_str()), 0);
  struct Case {
    const char* name;
    const char* logged;
  };
  const Case cases[] = {
      {"taken.pkt", "[11:573]"},  // a file of the name
      {"link.pkt", "[11:573]"},   // a link of the name, followed by nothing
      {"../up.pkt", "[11:926]"},  // a name that leaves the directory
      {"..", "[11:926]"},
      {"", "[11:926]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.name, "new data"), 1) << c.name;
    EXPECT_NE(log().find(c.logged), std::string::npos) << c.name;
  }
  EXPECT_EQ(read_file(link_ + "taken.pkt"), "the peer has not collected this yet");
  EXPECT_EQ(read_file(victim), "ours");
  // Joined to link_, "../up.pkt" resolves to up.pkt in the scratch root, so that is where an
  // escaped file would turn up.
  EXPECT_FALSE(std::filesystem::exists(scratch_.file("up.pkt")));
}

// The name is taken while we copy: the publishing rename does not replace
// it, and our copy goes.
TEST_F(DlinkEnv, ANameTakenDuringTheCopyIsNotReplaced) {
  TransferFile tf;
  tf.name = "race.pkt";
  // The name is still free here, so the open succeeds. The conflict arises between the write and
  // the close, which leaves the publishing step to detect it.
  ASSERT_EQ(dlink_open_dest(nullptr, &tf, &ctx_), 0);
  ASSERT_EQ(dlink_write(reinterpret_cast<const uint8_t*>("mine"), 4, &ctx_), 0);
  write_file(link_ + "race.pkt", "theirs");
  EXPECT_EQ(dlink_close(nullptr, &tf, &ctx_), 1);
  EXPECT_EQ(read_file(link_ + "race.pkt"), "theirs");
  EXPECT_EQ(dir_names(link_ + DLINK_TEMP_DIR), std::vector<std::string>{});
  EXPECT_NE(log().find("[11:573]"), std::string::npos);
}

TEST_F(DlinkEnv, ALinkInPlaceOfOurTemporaryDirectoryIsNotFollowed) {
  std::string elsewhere = scratch_.file("elsewhere");
  mkdir(elsewhere.c_str(), 0755);
  // The symlink call can succeed because opening the link directory in SetUp does not create
  // DLINK_TEMP_DIR; that happens with the first send. Following the link would put our data in a
  // directory of the peer's choosing.
  ASSERT_EQ(symlink(elsewhere.c_str(), (link_ + DLINK_TEMP_DIR).c_str()), 0);
  EXPECT_EQ(send("a.pkt", "data"), 1);
  EXPECT_EQ(dir_names(elsewhere), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(link_ + "a.pkt"));
  std::string l = log();
  EXPECT_NE(l.find("[11:104]"), std::string::npos) << l;
  EXPECT_NE(l.find("[11:105] " + link_ + "a.pkt"), std::string::npos) << l;
}

// The abort has to do two things: delete the temporary, and forget the open destination. The last
// write checks the second by expecting 1.
TEST_F(DlinkEnv, AnAbortedFileLeavesNothing) {
  TransferFile tf;
  tf.name = "cut.pkt";
  ASSERT_EQ(dlink_open_dest(nullptr, &tf, &ctx_), 0);
  ASSERT_EQ(dlink_write(reinterpret_cast<const uint8_t*>("part"), 4, &ctx_), 0);
  dlink_abort(1, &tf, &ctx_);
  EXPECT_EQ(dir_names(link_), std::vector<std::string>{});
  EXPECT_EQ(dir_names(link_ + DLINK_TEMP_DIR), std::vector<std::string>{});
  // Without an open destination a write fails instead of going nowhere.
  EXPECT_EQ(dlink_write(reinterpret_cast<const uint8_t*>("x"), 1, &ctx_), 1);
}

TEST_F(DlinkEnv, TemporariesOfADeadRunGoWhenStale) {
  // This send makes DLINK_TEMP_DIR exist, so that the two leftovers can be written into it.
  ASSERT_EQ(send("first.pkt", "x"), 0);
  std::string tmp = link_ + DLINK_TEMP_DIR + "/";
  write_file(tmp + "1.0", "left by a run that was killed");
  write_file(tmp + "2.0", "being written right now");
  // One minute beyond the limit makes 1.0 clearly stale, while 2.0 keeps its current time and must
  // survive the cleaning.
  struct utimbuf old{time(nullptr) - DLINK_TEMP_STALE_SECONDS - 60, time(nullptr) - DLINK_TEMP_STALE_SECONDS - 60};
  ASSERT_EQ(utime((tmp + "1.0").c_str(), &old), 0);
  dlink_clean_temp(&ctx_);
  EXPECT_EQ(dir_names(tmp), std::vector<std::string>{"2.0"});
}

// ---------------------------------------------------------------- collecting

TEST_F(DlinkEnv, OnlyRegularFilesOfTheClassAreTaken) {
  write_file(link_ + "a.pkt", "packet");
  write_file(link_ + "b.mft", "Manifest\nend\n");
  write_file(link_ + ".c.part", "a writer's temporary");
  mkdir((link_ + "sub").c_str(), 0755);
  std::string secret = scratch_.file("secret");
  write_file(secret, "private");
  ASSERT_EQ(symlink(secret.c_str(), (link_ + "d.pkt").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a collector that opened
  // e.pkt without regard to its type could hang here.
  mkfifo((link_ + "e.pkt").c_str(), 0600);

  ReceivedFile rf;
  // Manifests: a private copy in the temporary directory, never the
  // peer's name itself.
  ASSERT_EQ(fetch(INB_CLASS_MANIFEST, &rf), 1);
  EXPECT_STREQ(rf.name, "b.mft");
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // path begins with temp_.
  EXPECT_EQ(std::string(rf.path).rfind(temp_, 0), 0u) << rf.path;
  EXPECT_EQ(read_file(rf.path), "Manifest\nend\n");
  dlink_fetch_done(&ctx_, &rf);
  EXPECT_FALSE(std::filesystem::exists(rf.path)) << "our copy goes with the source";
  // The manifest left with its source, so the class is now empty, which gives 0. The .pkt entries
  // do not count as manifests.
  EXPECT_EQ(fetch(INB_CLASS_MANIFEST, &rf), 0);
  EXPECT_EQ(fetch(INB_CLASS_RECEIPT, &rf), 0);

  std::vector<std::string> taken;
  // d.pkt and e.pkt carry the same extension as a.pkt, so the type of the entry and not its name
  // must keep them out. The loop ends at the first result other than 1.
  while (fetch(INB_CLASS_FILE, &rf) == 1) {
    taken.push_back(rf.name);
    EXPECT_EQ(read_file(rf.path), "packet");
    EXPECT_EQ(rf.size, 6u);
    dlink_fetch_done(&ctx_, &rf);
  }
  EXPECT_EQ(taken, std::vector<std::string>{"a.pkt"});
  EXPECT_EQ(dir_names(inbound_), std::vector<std::string>{"a.pkt"});
  // Refused entries are left where they are: the link and the FIFO are logged with 924 but not
  // deleted.
  EXPECT_EQ(dir_names(link_), (std::vector<std::string>{"d.pkt", "e.pkt", "sub"}));
  EXPECT_EQ(read_file(secret), "private");
  EXPECT_EQ(dir_names(temp_), std::vector<std::string>{});
  std::string l = log();
  EXPECT_NE(l.find("[11:924] " + link_ + "d.pkt"), std::string::npos) << l;
  EXPECT_NE(l.find("[11:924] " + link_ + "e.pkt"), std::string::npos) << l;
  // Only the 6 bytes of "packet" are counted; the 13 bytes of the manifest do not enter the
  // history.
  EXPECT_EQ(history_.bytes_received, 6u);
}

// A source goes only when it is still the file that was copied.
TEST_F(DlinkEnv, TheSourceGoesOnlyAsItWasCopied) {
  struct Case {
    const char* what;
    // The change is made between the fetch and dlink_fetch_done, the span in which a peer can
    // still alter the source. The lambdas capture nothing, so they convert to a plain function
    // pointer.
    void (*change)(const std::string& path);
    bool source_goes;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"replaced by a new file", [](const std::string& p) {
         // Unlinking first puts a different file under the same name instead of new content in the
         // old file.
         unlink(p.c_str());
         write_file(p, "new one");
       }, false},
      {"rewritten in place", [](const std::string& p) {
         // Appending keeps the same file and takes it from 8 to 9 bytes, so comparing identity
         // alone would miss this change.
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         (void)!::write(fd, "+", 1);
         ::close(fd);
       }, false},
  };
  for (const Case& c : cases) {
    std::string src = link_ + "f.pkt";
    write_file(src, "original");
    ReceivedFile rf;
    ASSERT_EQ(fetch(INB_CLASS_FILE, &rf), 1) << c.what;
    c.change(src);
    dlink_fetch_done(&ctx_, &rf);
    // The two values must differ: the source exists exactly when source_goes is false.
    EXPECT_NE(std::filesystem::exists(src), c.source_goes) << c.what;
    EXPECT_EQ(read_file(rf.path), "original") << c.what;
    // Each case starts afresh with a reopened context, no leftover source and an empty inbound, so
    // the next f.pkt does not meet the copy of the last one.
    dlink_ctx_close(&ctx_);
    ASSERT_TRUE(dlink_open_dir(&ctx_));
    unlink(src.c_str());
    std::filesystem::remove_all(inbound_);
    mkdir(inbound_.c_str(), 0755);
  }
}

TEST_F(DlinkEnv, CollectedFilesStayWhenTheConfigurationSaysSo) {
  // The flag is set after SetUp opened the context and must still take effect.
  g_cfg.ftp_flags = DLINK_FTP_KEEP_COLLECTED;
  write_file(link_ + "keep.pkt", "kept");
  ReceivedFile rf;
  ASSERT_EQ(fetch(INB_CLASS_FILE, &rf), 1);
  dlink_fetch_done(&ctx_, &rf);
  EXPECT_EQ(read_file(link_ + "keep.pkt"), "kept");
  EXPECT_EQ(read_file(rf.path), "kept");
}

// A file the peer is still writing is left for later: nothing of it
// reaches the inbound and its source stays.
TEST_F(DlinkEnv, AGrowingFileIsNotTaken) {
  std::string src = link_ + "growing.bin";
  // Sixteen mebibytes make the copy last long enough for the appended bytes to arrive while it
  // runs.
  write_file(src, std::string(16 * 1024 * 1024, 'g'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = ::open(src.c_str(), O_WRONLY | O_APPEND);
    while (!stop.load()) (void)!::write(fd, "g", 1);
    ::close(fd);
  });
  ReceivedFile rf;
  int r = fetch(INB_CLASS_FILE, &rf);
  // The writer uses stop and src by reference, and destroying a thread that was not joined would
  // end the process, so it is stopped and joined before the checks.
  stop = true;
  writer.join();
  // The result is the same 0 as for an empty directory; the 925 message is what shows that a file
  // was passed over.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(dir_names(inbound_), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(src));
  EXPECT_NE(log().find("[11:925] " + src), std::string::npos);
}

// ---------------------------------------------------------------- semaphores

TEST_F(DlinkEnv, SemaphoreStepsByFlags) {
  // The limit of two hours decides both cases below: a semaphore written just now is fresh, one
  // set back three hours is stale.
  g_cfg.stale_file_hours = 2;
  g_cfg.link_wait_minutes = 0;
  std::string sem = scratch_.file("peer.bsy"), busy = scratch_.file("ours.bsy");
  DirLink link{};
  put(link.link_dir, link_);
  put(link.sem_pattern, scratch_.file("*.bsy"));
  put(link.busy_file, busy);
  NodeRecord node{};
  node.flags = NODE_SELECTED_SEND;

  // No flags: the peer's semaphore means nothing, no busy file is made.
  write_file(sem, "");
  link.flags = 0;
  EXPECT_TRUE(dlink_before_transfer(link, &node, DLINK_SEND, nullptr));
  EXPECT_FALSE(std::filesystem::exists(busy));
  EXPECT_EQ(node.flags, NODE_SELECTED_SEND);

  // A fresh semaphore and no waiting: the send gives up and the node is
  // no longer selected for sending.
  link.flags = DLINK_CHECK_SEMAPHORE | DLINK_BUSY_FILE;
  EXPECT_FALSE(dlink_before_transfer(link, &node, DLINK_SEND, nullptr));
  EXPECT_EQ(node.flags, 0);
  EXPECT_FALSE(dlink_before_transfer(link, &node, DLINK_COLLECT, nullptr));
  EXPECT_TRUE(std::filesystem::exists(sem));
  std::string l = log();
  EXPECT_NE(l.find("[11:116]"), std::string::npos) << l;
  EXPECT_NE(l.find("[11:124]"), std::string::npos) << l;

  // A stale one is deleted and the session goes ahead with our busy file.
  struct utimbuf old{time(nullptr) - 3 * 3600, time(nullptr) - 3 * 3600};
  ASSERT_EQ(utime(sem.c_str(), &old), 0);
  EXPECT_TRUE(dlink_before_transfer(link, &node, DLINK_COLLECT, nullptr));
  EXPECT_FALSE(std::filesystem::exists(sem));
  EXPECT_TRUE(std::filesystem::exists(busy));
  // The busy file lasts from dlink_before_transfer to this call, so a session that went ahead has
  // to be closed with it.
  dlink_after_transfer(link);
  EXPECT_FALSE(std::filesystem::exists(busy));
  EXPECT_NE(log().find("[11:114] " + sem), std::string::npos);
}

// With waiting, the session goes ahead as soon as the peer's semaphore
// has gone.
TEST_F(DlinkEnv, TheWaitEndsWhenThePeerIsDone) {
  g_cfg.stale_file_hours = 0;
  // One minute leaves ample room for the 200 milliseconds after which the peer thread removes its
  // semaphore.
  g_cfg.link_wait_minutes = 1;
  std::string sem = scratch_.file("peer.bsy");
  write_file(sem, "");
  DirLink link{};
  link.flags = DLINK_CHECK_SEMAPHORE | DLINK_WAIT_SEMAPHORE;
  put(link.sem_pattern, scratch_.file("*.bsy"));
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unlink(sem.c_str());
  });
  // A collecting session needs no node record here, so null is passed.
  EXPECT_TRUE(dlink_before_transfer(link, nullptr, DLINK_COLLECT, nullptr));
  peer.join();
  EXPECT_NE(log().find("[11:122] " + scratch_.file("*.bsy")), std::string::npos);
}

TEST_F(DlinkEnv, TheBusyFileIsNeverWrittenThroughALink) {
  std::string victim = scratch_.file("victim"), busy = scratch_.file("ours.bsy");
  write_file(victim, "precious");
  // An ordinary open for writing would follow this link and truncate the victim. The call below
  // must still return true: the link does not hold up the session.
  ASSERT_EQ(symlink(victim.c_str(), busy.c_str()), 0);
  DirLink link{};
  link.flags = DLINK_BUSY_FILE;
  put(link.busy_file, busy);
  EXPECT_TRUE(dlink_before_transfer(link, nullptr, DLINK_COLLECT, nullptr));
  EXPECT_EQ(read_file(victim), "precious");
}

}  // namespace
