// The queue files of other mailers through the programs: kovaline beside
// a mailer of each queue-file type, configured with kovconf, the queue
// file written byte by byte as that mailer writes it, one `kovaline -s`
// against binkd. The file arrives whole, and afterwards the queue file
// differs only in the bytes its layout names for the mark.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/mailer_queues.h"
#include "tests/system/harness.h"

namespace {

using sys::Binkd;
using sys::Node;

constexpr const char* kPassword = "Secret9";
constexpr mq::Addr4 kPeer{2, 5020, 200, 0};
constexpr mq::Addr4 kElsewhere{2, 5020, 300, 0};  // a node without a link: its item waits

class MailerQueues : public sys::SystemTest {
 protected:
  // binkd as 2:5020/200, and our node 2:5020/100 beside a mailer of
  // `kind` (the rest of [general] in `general`), built by kovconf.
  ::testing::AssertionResult start(unsigned kind, const std::string& general) {
    peer_ = std::make_unique<Binkd>(root_, "2:5020/200", "2:5020/100", sys::free_port(), kPassword);
    node_ = std::make_unique<Node>(root_, "a", sys::NodeConf{"2:5020/100", general,
                                                              sys::binkp_peer("binkd peer", "2:5020/200",
                                                                              peer_->port(), kPassword)});
    if (!node_->ok()) return ::testing::AssertionFailure() << node_->error();
    // The same description with the mailer type of this test.
    std::string desc = root_ + "/a.toml";
    std::string toml = sys::read(desc);
    size_t at = toml.find("mailer_kind = 1\n");
    if (at == std::string::npos) return ::testing::AssertionFailure() << "no mailer_kind in " << desc;
    toml.replace(at, 16, "mailer_kind = " + std::to_string(kind) + "\n");
    sys::write(desc, toml);
    std::string out;
    if (sys::run({sys::program("kovconf"), "build", desc, node_->dir()}, node_->dir(), 30000, &out) != 0)
      return ::testing::AssertionFailure() << "kovconf build: " << out;
    if (!peer_->serve()) return ::testing::AssertionFailure() << sys::read(peer_->dir() + "/binkd.out");
    return ::testing::AssertionSuccess();
  }
  void TearDown() override {
    if (peer_) peer_->stop();
    SystemTest::TearDown();
  }
  Node& a() { return *node_; }
  Binkd& peer() { return *peer_; }
  // A file to send, in the node's files/.
  std::string file(const std::string& name, size_t size, unsigned seed) {
    std::string p = a().path("files/" + name);
    sys::write(p, sys::random_data(size, seed));
    return p;
  }
  // One cycle; the file arrived at binkd as it was.
  void send_and_expect(const std::string& name, const std::string& data) {
    ASSERT_EQ(a().run({"-s"}), 0) << a().output() << a().log();
    EXPECT_TRUE(sys::holds(peer().inbound() + "/" + name, data)) << a().log() << peer().log();
    EXPECT_EQ(a().log_count("Sent to 2:5020/200: " + name), 1) << a().log();
    EXPECT_EQ(a().leftovers(), std::vector<std::string>{});
  }
  // Afterwards the queue file differs from `before` only inside `ranges`.
  void expect_changed_only(const std::string& path, const std::string& before,
                           const std::vector<std::pair<size_t, size_t>>& ranges) {
    std::string after = sys::read(path);
    std::vector<size_t> changed = mq::changed_bytes(before, after);
    EXPECT_FALSE(changed.empty()) << path << ": the record was not marked\n" << a().log();
    EXPECT_TRUE(mq::only_in(changed, ranges)) << path << ":\n" << mq::hex_diff(before, after);
  }

  std::unique_ptr<Binkd> peer_;
  std::unique_ptr<Node> node_;
};

// filqueue.fd in mailer_dir: an attach deleted after sending, one for a
// node without a link, and one taken before. Only the first record's
// taken bit is set afterwards.
TEST_F(MailerQueues, FdQueueFileAttachIsSentAndTaken) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  ASSERT_TRUE(start(14, ""));
  std::string data = sys::random_data(200 * 1024 + 3, 11);
  std::string sent = a().path("files/fdsend.zip");
  sys::write(sent, data);
  std::string waits = file("waits.zip", 100, 12);
  std::string r1 = mq::fdq_record(0x04000000 | 0x1, "2:5020/200", sent);
  std::string r2 = mq::fdq_record(0x04000000, "2:5020/300", waits);
  std::string r3 = mq::fdq_record(0x84000000, "2:5020/200", waits);
  std::string path = a().path("outbound/filqueue.fd");
  std::string before = mq::fdq_header() + r1 + r2 + r3;
  sys::write(path, before);

  send_and_expect("fdsend.zip", data);
  EXPECT_FALSE(sys::exists(sent)) << "the delete bits ask for the file to go";
  EXPECT_TRUE(sys::exists(waits));
  expect_changed_only(path, before, {{1024 + 9, 1024 + 10}});
  EXPECT_EQ(mq::get32(sys::read(path), 1024 + mq::kFdqFlags), 0x84000001u);
}

// fidoque.dat in mailer_dir: a file kept after sending, an entry done
// before, one for a node without a link. The sent entry becomes an empty
// entry flagged 0x41.
TEST_F(MailerQueues, FidoqueEntryIsSentAndRewrittenAsDone) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  ASSERT_TRUE(start(11, ""));
  std::string sent = file("fqsend.txt", 70000, 21);
  std::string data = sys::read(sent);
  std::string waits = file("waits.txt", 10, 22);
  std::string path = a().path("outbound/fidoque.dat");
  std::string before = mq::fq_version() + mq::fq_entry(sent, "2:5020/200", 0) + mq::fq_entry(waits, "2:5020/200", 0x41) +
                       mq::fq_entry(waits, "2:5020/300", 0);
  sys::write(path, before);

  send_and_expect("fqsend.txt", data);
  EXPECT_TRUE(sys::exists(sent)) << "kept: the entry asks for no action";
  expect_changed_only(path, before, {{2, 130}});
  std::string after = sys::read(path);
  EXPECT_EQ(after.substr(2, 128), std::string(105, '\0') + std::string("\x41\x00", 2) + std::string(21, '\0'));
}

// The px files in the mailer's semaphore directory: an attach record and a
// mail record naming a packet in mailer_dir2. Both are done afterwards:
// first word and status, and the in-use bit of the session is gone again.
TEST_F(MailerQueues, PxRecordsAreSentAndDone) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  sys::make_dirs(root_ + "/a/px2");
  ASSERT_TRUE(start(13, "mailer_dir2 = \"" + root_ + "/a/px2/\"\n"));
  std::string att = file("pxsend.arj", 123456, 31);
  std::string att_data = sys::read(att);
  std::string pkt_data = sys::random_data(4000, 32);
  sys::write(a().path("px2/0badf00d.pkt"), pkt_data);
  std::string mail_path = a().path("sem/pxobmail.dat"), attach_path = a().path("sem/pxattach.dat");
  sys::write(a().path("px2/0000beef.pkt"), "waits");
  std::string mail_before = mq::px_mail(kPeer, "0badf00d.pkt", 0x20) + mq::px_mail(kElsewhere, "0000beef.pkt", 0) +
                            mq::px_mail(kPeer, "0badf00d.pkt", 0x800);
  std::string attach_before = mq::px_attach(kPeer, att, 0) + mq::px_attach(kElsewhere, att, 0) +
                              mq::px_attach(kPeer, att, 0, "PX", 7, 0xFFFFFFFF);
  sys::write(mail_path, mail_before);
  sys::write(attach_path, attach_before);

  send_and_expect("pxsend.arj", att_data);
  EXPECT_TRUE(sys::holds(peer().inbound() + "/0badf00d.pkt", pkt_data)) << a().log();
  EXPECT_FALSE(sys::exists(a().path("px2/0badf00d.pkt"))) << "status 0x20: deleted after sending";
  EXPECT_TRUE(sys::exists(att));
  expect_changed_only(mail_path, mail_before, {{0, 4}, {29, 33}});
  expect_changed_only(attach_path, attach_before, {{0, 4}, {12, 16}});
  EXPECT_EQ(mq::get32(sys::read(mail_path), mq::kPxMailStatus), 0x820u);
  EXPECT_EQ(mq::get32(sys::read(attach_path), mq::kPxAttachStatus), 0x800u);
}

// qqueue.dat in mailer_dir: an attach of a bare name (taken from
// mailer_dir2) deleted after sending, one for a node without a link, an
// empty record. The sent record is blanked.
TEST_F(MailerQueues, QqueueRecordIsSentAndBlanked) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  sys::make_dirs(root_ + "/a/qq2");
  ASSERT_TRUE(start(15, "mailer_dir2 = \"" + root_ + "/a/qq2/\"\n"));
  std::string data = sys::random_data(50001, 41);
  sys::write(a().path("qq2/qqsend.lzh"), data);
  std::string waits = file("waits.lzh", 10, 42);
  std::string path = a().path("outbound/qqueue.dat");
  std::string before = mq::qq_record(kPeer, 3, 0x10, "qqsend.lzh") + mq::qq_record(kElsewhere, 3, 0, waits) +
                       mq::qq_record(kPeer, 3, 0, "");
  sys::write(path, before);

  send_and_expect("qqsend.lzh", data);
  EXPECT_FALSE(sys::exists(a().path("qq2/qqsend.lzh")));
  expect_changed_only(path, before, {{0, 230}});
  EXPECT_EQ(sys::read(path).substr(0, 230), std::string(230, '\0'));
}

// filqueue.apx in the netmail folder: an active attach with a covering
// text, an inactive record, one for a node without a link. The file goes
// with a netmail whose subject is its base name; the record is inactive
// afterwards, in its flags only.
TEST_F(MailerQueues, ApxAttachIsSentWithItsNetmail) {
  if (!Binkd::installed()) GTEST_SKIP() << "binkd not installed";
  ASSERT_TRUE(start(17, ""));
  std::string sent = file("apxsend.zip", 9000, 51);
  std::string data = sys::read(sent);
  mq::ApxTexts t;
  t.to = "Peer Sysop";
  t.file = sent.c_str();
  t.text = "The weekly archive.\r";
  std::string waits = file("waits.zip", 10, 52);
  mq::ApxTexts t2;
  t2.file = waits.c_str();
  std::string r1 = mq::apx_record(0x402 | 0x10, {2, 5020, 100, 0}, kPeer, t);
  std::string r2 = mq::apx_record(0x401, {2, 5020, 100, 0}, kPeer, t2);
  std::string r3 = mq::apx_record(0x402, {2, 5020, 100, 0}, kElsewhere, t2);
  std::string path = a().path("netmail/filqueue.apx");
  std::string before = mq::apx_header() + r1 + r2 + r3;
  sys::write(path, before);

  send_and_expect("apxsend.zip", data);
  EXPECT_FALSE(sys::exists(sent));
  expect_changed_only(path, before, {{8 + 4, 8 + 8}});
  EXPECT_EQ(mq::get32(sys::read(path), 8 + mq::kApxFlags), 0x411u);
  // The covering netmail went in a packet: to, from, subject, text.
  std::string packets;
  for (const std::string& n : sys::names(peer().inbound()))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".pkt") packets += sys::read(peer().inbound() + "/" + n);
  EXPECT_NE(packets.find(std::string("Peer Sysop") + '\0' + "Sysop of a" + '\0' + "apxsend.zip" + '\0'), std::string::npos)
      << sys::names(peer().inbound()).size();
  EXPECT_NE(packets.find("The weekly archive.\r"), std::string::npos);
}

}  // namespace
