// The px files: mail and attach records as queue calls, the done mark and
// the in-use bit written in their fields only, the lock on the first byte,
// our stale in-use bits, and the attach writer read back.
#include "fido/ob_px.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fio.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/mailer_queues.h"
#include "tests/support/ob_fake_queue.h"

namespace {

using obfake::get_file;
using obfake::put_file;

constexpr mq::Addr4 kTo{2, 5020, 200, 0};

class PxTest : public obfake::QueueFileTest {
 protected:
  void SetUp() override {
    QueueFileTest::SetUp();
    g_ob_px_first_scan = false;
  }
  void TearDown() override {
    for (auto& n : rec().nodes) ob_px_list_free(n.second.get());
    QueueFileTest::TearDown();
  }
  std::string mail() const { return dir.file("sem") + "/pxobmail.dat"; }
  std::string attach() const { return dir.file("sem") + "/pxattach.dat"; }
  std::string packet(const std::string& name) {
    std::string p = dir.file("out2") + "/" + name;
    put_file(p, "packet " + name);
    return p;
  }
};

TEST_F(PxTest, TablesMatchTheLayout) {
  EXPECT_EQ(rec_table_check(g_px_mail_table), "");
  EXPECT_EQ(rec_table_check(g_px_attach_table), "");
  EXPECT_EQ(g_px_mail_table.size, 133u);
  EXPECT_EQ(g_px_attach_table.size, 380u);
}

// Three mail records: one to send (deleted after sending), one done by
// its first word, one done by its status; the one sent gets the done mark
// in its first word and status and nowhere else.
TEST_F(PxTest, MailRecordsQueuedAndMarkedInTheirFields) {
  std::string p1 = packet("0001abcd.pkt");
  packet("0002abcd.pkt");
  std::string before = mq::px_mail(kTo, "0001abcd.pkt", 0x20) + mq::px_mail(kTo, "0002abcd.pkt", 0, 0xFFFFFFFF) +
                       mq::px_mail(kTo, "0002abcd.pkt", 0x800);
  put_file(mail(), before);
  ob_px_scan();
  auto& r = rec();
  ASSERT_EQ(r.adds.size(), 1u);
  EXPECT_EQ(r.adds[0].names, p1);
  EXPECT_EQ(r.adds[0].flags, Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].kind, QA_WRITE | QA_CLOSE_HELD);
  EXPECT_EQ(r.actions[0].data.size(), 133u);
  NodeRecord* node = r.node_for(FtnAddr{0, 2, 5020, 200, 0});
  EXPECT_NE(node->outbound_items, nullptr) << "the record is remembered for the node";

  r.run_actions();
  std::string after = get_file(mail());
  EXPECT_TRUE(mq::only_in(mq::changed_bytes(before, after), {{0, 4}, {29, 33}})) << mq::hex_diff(before, after);
  EXPECT_EQ(mq::get32(after, 0), 0xFFFFFFFFu);
  EXPECT_EQ(mq::get32(after, mq::kPxMailStatus), 0x820u);
}

TEST_F(PxTest, MailRecordStatusAsQueueFlags) {
  packet("p.pkt");
  struct Case {
    uint32_t status;
    uint16_t magic;
    uint32_t want;  // 0: nothing queued
  } cases[] = {
      {0, 0x1234, Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
      {0, 0, Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
      {0, 0x4321, 0},
      {0x4000, 0x1234, Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_TRUNCATE},
      {0x1, 0x1234, Q_ADD_HOLD | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
      {0x400, 0x1234, 0 | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
      {0x4, 0x1234, Q_ADD_NO_ROUTE | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
      {0x40, 0x1234, Q_ADD_COUNT_ONLY | Q_ADD_KEEP_OPEN | Q_ADD_ADDR},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    put_file(mail(), mq::px_mail(kTo, "p.pkt", c.status, 1, c.magic));
    ob_px_scan();
    if (c.want == 0) {
      EXPECT_TRUE(fresh.rec.adds.empty()) << std::hex << c.status << " " << c.magic;
      continue;
    }
    ASSERT_EQ(fresh.rec.adds.size(), 1u) << std::hex << c.status;
    EXPECT_EQ(fresh.rec.adds[0].flags, c.want) << std::hex << c.status;
    for (auto& n : fresh.rec.nodes) ob_px_list_free(n.second.get());
  }
}

// Three attach records: two files of which one begins with "wc:\" (only
// the other goes, the name is logged), a TIC file of the tic program
// (deleted after sending), and a request.
TEST_F(PxTest, AttachRecords) {
  std::string a = payload("a.zip"), tic = payload("abcd.tic");
  std::string before = mq::px_attach(kTo, "WC:\\x.zip " + a, 0) + mq::px_attach(kTo, tic, 0, "tic") +
                       mq::px_attach(kTo, "FILES", 0x80);
  put_file(attach(), before);
  ob_px_scan();
  auto& r = rec();
  std::vector<std::string> want = {a, tic};
  EXPECT_EQ(r.queued(), want);
  ASSERT_EQ(r.adds.size(), 2u);
  EXPECT_EQ(r.adds[0].flags, Q_ADD_KEEP_OPEN | Q_ADD_ADDR);
  EXPECT_EQ(r.adds[1].flags, Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].text, "FILES");
  EXPECT_NE(log_text().find("[11:428] " + attach() + " WC:\\x.zip"), std::string::npos) << log_text();
  ASSERT_EQ(r.actions.size(), 3u);

  r.run_actions();
  std::string after = get_file(attach());
  EXPECT_TRUE(mq::only_in(mq::changed_bytes(before, after), {{0, 4}, {12, 16}, {380, 384}, {392, 396}, {760, 764},
                                                             {772, 776}}))
      << mq::hex_diff(before, after);
  for (size_t off : {0u, 380u, 760u}) {
    EXPECT_EQ(mq::get32(after, off), 0xFFFFFFFFu);
    EXPECT_NE(mq::get32(after, off + mq::kPxAttachStatus) & 0x800, 0u);
  }
}

// Only a creator named exactly TIC asks for its TIC files to go.
TEST_F(PxTest, TicRuleNeedsTheWholeCreatorName) {
  std::string tic = payload("abcd.tic");
  for (const char* creator : {"T", "", "TICKER"}) {
    obfake::Install fresh;
    put_file(attach(), mq::px_attach(kTo, tic, 0, creator));
    ob_px_scan();
    ASSERT_EQ(fresh.rec.adds.size(), 1u) << creator;
    EXPECT_EQ(fresh.rec.adds[0].flags & Q_ADD_DELETE, 0u) << creator;
    for (auto& n : fresh.rec.nodes) ob_px_list_free(n.second.get());
  }
}

// A request another session of ours has in use is not sent again; one
// without foreign_freqs and without hold or crash is not sent at all.
TEST_F(PxTest, RequestsInUseOrNotAllowedStay) {
  put_file(attach(), mq::px_attach(kTo, "FILES", 0x80 | 0x40) + mq::px_attach(kTo, "HELD", 0x80 | 0x1));
  g_cfg.foreign_freqs = false;
  ob_px_scan();
  ASSERT_EQ(rec().requests.size(), 1u);
  EXPECT_EQ(rec().requests[0].text, "HELD");
}

// The writer's record, read by the layout's offsets and by the scan, with
// the same file name; pxobfat.dat with bit 0 of the mailer options.
TEST_F(PxTest, AttachWriterReadBack) {
  std::string file = payload("0000abcd.pkt");
  ASSERT_EQ(ob_px_attach(file.c_str(), FtnAddr{0, 2, 5020, 200, 9}), 1);
  std::string b = get_file(attach());
  ASSERT_EQ(b.size(), 380u);
  EXPECT_EQ(mq::get32(b, 0), 0u);
  EXPECT_EQ(mq::get16(b, 4), 2);
  EXPECT_EQ(mq::get16(b, 6), 5020);
  EXPECT_EQ(mq::get16(b, 8), 200);
  EXPECT_EQ(mq::get16(b, 10), 9);
  EXPECT_EQ(mq::get32(b, 12), 0x120u);
  EXPECT_EQ(uint8_t(b[24]), file.size());
  EXPECT_EQ(b.substr(25, file.size()), file);
  EXPECT_EQ(mq::get16(b, 280), 3);
  EXPECT_EQ(b.substr(282, 4), "\x03KOV");
  EXPECT_EQ(mq::get16(b, 378), 0x1234);
  std::string zero(380, '\0');
  std::string want = mq::px_attach({2, 5020, 200, 9}, file, 0x120, "KOV", 3, 0);
  EXPECT_EQ(b, want) << mq::hex_diff(want, b);

  ob_px_scan();
  ASSERT_EQ(rec().adds.size(), 1u);
  EXPECT_EQ(rec().adds[0].names, file);
  EXPECT_EQ(rec().adds[0].addr.point, 9);
  EXPECT_EQ(rec().adds[0].flags, Q_ADD_KEEP_OPEN | Q_ADD_ADDR | Q_ADD_DELETE);

  g_cfg.mailer_options = 1;
  ASSERT_EQ(ob_px_attach(file.c_str(), FtnAddr{0, 2, 5020, 200, 0}), 1);
  EXPECT_EQ(get_file(dir.file("sem") + "/pxobfat.dat").size(), 380u);
  std::string longname(256, 'x');
  EXPECT_EQ(ob_px_attach(longname.c_str(), FtnAddr{0, 2, 5020, 200, 0}), 0);
}

// A held first byte: 427 once on the console while waiting, 429 in the log
// when the wait is over, and the file is not read.
TEST_F(PxTest, HeldLockIsWaitedForThenTheFileIsSkipped) {
  packet("p.pkt");
  put_file(mail(), mq::px_mail(kTo, "p.pkt", 0));
  FileHandle* other = fio_open(mail().c_str(), "+Cs");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(fio_lock(other, 0, 1), 0);
  g_cfg.log_echo = true;
  g_ob_lock_wait_ticks = 50;
  testing::internal::CaptureStdout();
  ob_px_scan();
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(obfake::count_of(console, "[11:427] " + mail()), 1u) << console;
  std::string log = log_text();
  EXPECT_EQ(obfake::count_of(log, "[11:429] " + mail()), 1u) << log;
  EXPECT_EQ(log.find("[11:427]"), std::string::npos) << "427 is for the console only";
  EXPECT_TRUE(rec().adds.empty());
  fio_unlock(other, 0, 1);
  ob_px_scan();
  EXPECT_EQ(rec().adds.size(), 1u);
  fio_close(other);
}

// In-use bits left by a run of ours are cleared by the first scan, and the
// records are then sent as any other.
TEST_F(PxTest, FirstScanClearsOurStaleInUseBits) {
  packet("p.pkt");
  std::string before = mq::px_mail(kTo, "p.pkt", 0x40);
  put_file(mail(), before);
  put_file(attach(), mq::px_attach(kTo, payload("a"), 0x40));
  g_ob_px_first_scan = true;
  ob_px_scan();
  EXPECT_EQ(mq::get32(get_file(mail()), mq::kPxMailStatus), 0u);
  EXPECT_EQ(mq::get32(get_file(attach()), mq::kPxAttachStatus), 0u);
  ASSERT_EQ(rec().adds.size(), 2u);
  EXPECT_EQ(rec().adds[0].flags & Q_ADD_COUNT_ONLY, 0u);
  // Later scans leave the bit: it is a session's then.
  obfake::Install fresh;
  put_file(mail(), before);
  ::unlink(attach().c_str());
  ob_px_scan();
  EXPECT_EQ(mq::get32(get_file(mail()), mq::kPxMailStatus), 0x40u);
  ASSERT_EQ(fresh.rec.adds.size(), 1u);
  EXPECT_NE(fresh.rec.adds[0].flags & Q_ADD_COUNT_ONLY, 0u);
  for (auto& n : fresh.rec.nodes) ob_px_list_free(n.second.get());
}

// While the node is served its records carry the in-use bit; after the
// session it is gone and the node forgets them. A record the mailer
// replaced meanwhile is left alone.
TEST_F(PxTest, InUseBitWhileTheNodeIsServed) {
  packet("p.pkt");
  packet("q.pkt");
  std::string a = payload("a.zip");
  put_file(mail(), mq::px_mail(kTo, "p.pkt", 0) + mq::px_mail(kTo, "q.pkt", 0));
  put_file(attach(), mq::px_attach(kTo, a, 0));
  ob_px_scan();
  NodeRecord* node = rec().node_for(FtnAddr{0, 2, 5020, 200, 0});
  ASSERT_NE(node->outbound_items, nullptr);
  // The mailer replaced the second mail record.
  std::string m = get_file(mail());
  std::string replaced = mq::px_mail(kTo, "r.pkt", 0);
  m.replace(133, 133, replaced);
  put_file(mail(), m);

  ob_px_flag_set(node);
  std::string mid = get_file(mail());
  EXPECT_EQ(mq::get32(mid, mq::kPxMailStatus), 0x40u);
  EXPECT_EQ(mid.substr(133), replaced) << "a record that changed is not touched";
  EXPECT_EQ(mq::get32(get_file(attach()), mq::kPxAttachStatus), 0x40u);
  EXPECT_TRUE(mq::only_in(mq::changed_bytes(m, mid), {{29, 33}}));

  ob_px_flag_clear(node);
  EXPECT_EQ(get_file(mail()), m);
  EXPECT_EQ(mq::get32(get_file(attach()), mq::kPxAttachStatus), 0u);
  EXPECT_EQ(node->outbound_items, nullptr);
  ob_px_flag_clear(node);  // nothing left: no harm
  ob_px_list_free(nullptr);
}

TEST_F(PxTest, DamagedFiles) {
  packet("p.pkt");
  struct Case {
    std::string bytes;
    size_t queued;
    const char* msg;
  } cases[] = {
      {mq::px_mail(kTo, "p.pkt", 0) + std::string(50, 'x'), 1, "[11:880]"},
      {mq::px_mail({0, 0, 0, 0}, "p.pkt", 0) + mq::px_mail(kTo, "p.pkt", 0), 1, "[11:881]"},
      {mq::px_mail(kTo, "../x/p.pkt", 0) + mq::px_mail(kTo, "p.pkt", 0), 1, "[11:881]"},
  };
  for (const Case& c : cases) {
    obfake::Install fresh;
    log_close();
    put_file(dir.file("kov.log"), "");
    put_file(mail(), c.bytes);
    ob_px_scan();
    EXPECT_EQ(fresh.rec.queued().size(), c.queued) << c.msg;
    EXPECT_NE(log_text().find(c.msg), std::string::npos) << c.msg;
    for (auto& n : fresh.rec.nodes) ob_px_list_free(n.second.get());
  }
  // A names length byte is bounded by its field in any case: 255 fits.
  obfake::Install fresh;
  put_file(mail(), "");
  std::string rec = mq::px_attach(kTo, std::string(255, 'n'), 0);
  put_file(attach(), rec);
  ob_px_scan();
  EXPECT_EQ(fresh.rec.adds.size(), 1u);
  EXPECT_EQ(fresh.rec.adds[0].names.size(), 255u);
  for (auto& n : fresh.rec.nodes) ob_px_list_free(n.second.get());
}

}  // namespace
