// Files sent by the queue engine through the real file channel (the
// send-spool pair) come back out of the decoder identical, whatever the
// dialect, encoding, size and part limit, and in whatever order the mails
// arrive; a split file joins into the secure inbound only when every piece
// proved its sender; an attachment made by swaks decodes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/md5.h"
#include "fido/ptl.h"
#include "fido/q_sess.h"
#include "mailxport/mail_out.h"
#include "mailxport/mclass.h"
#include "mailxport/mdec.h"
#include "mailxport/menc_send.h"
#include "tests/support/scratch.h"

namespace {

using kovtest::dir_names;

using kovtest::random_bytes;

using kovtest::read_file;

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string md5_hex(const std::string& data) {
  Md5Ctx c;
  md5_init(&c);
  md5_update(&c, data.data(), data.size());
  uint8_t d[16];
  md5_final(d, &c);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

uint32_t crc_of(const std::string& data) { return util_crc32_update(data.data(), data.size(), 0xFFFFFFFFu); }

// One node that sends to us by mail, its queue, and an account whose
// channel is the send-spool pair in the scratch directory: every mail the
// send task writes becomes "<n>.txt" there.
struct MdecAccept : ::testing::Test {
  ScratchDir dir{"kovmdeca"};
  std::string inbound, secure, queue, tmp, work, spool, src;
  FtnAddr own_addr{0, 2, 5020, 1, 0};
  MailAccount acc{};
  MailLink link{};
  MailFetchLink fetch{};
  NodeRecord node{};
  FtnAddr node_addr{0, 2, 5020, 100, 0};
  char node_name[NODE_NAME_SIZE + 1] = "Peer System";
  QueueNode q;
  QueueIndexRecord idx;
  MencChannelOps saved{};

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    inbound = dir.path + "/in/";
    secure = dir.path + "/secure/";
    queue = dir.path + "/queue/";
    tmp = dir.path + "/tmp/";
    work = dir.path + "/work/";
    spool = dir.path + "/spool/";
    src = dir.path + "/src/";
    for (const std::string& d : {inbound, secure, queue, tmp, work, spool, src}) mkdir(d.c_str(), 0755);
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s", inbound.c_str());
    std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s", secure.c_str());
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s", queue.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s", tmp.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s", work.c_str());
    std::snprintf(g_cfg.sysop_name, sizeof g_cfg.sysop_name, "Joe Sysop");
    g_cfg.netmail_dir[0] = '\0';
    g_cfg.history_out_file[0] = '\0';
    g_cfg.history_in_file[0] = '\0';
    g_cfg.akas = &own_addr;
    g_cfg.aka_count = 1;

    saved = g_menc_channel;
    menc_out_install();
    std::snprintf(acc.mail_user, sizeof acc.mail_user, "fido");
    std::snprintf(acc.mail_domain, sizeof acc.mail_domain, "kov.test");
    std::snprintf(acc.dir, sizeof acc.dir, "%s", spool.c_str());
    std::snprintf(acc.dir2, sizeof acc.dir2, "%s", spool.c_str());
    acc.type = MAT_WRK;
    std::snprintf(link.address, sizeof link.address, "peer@kov.test");
    std::snprintf(link.subject, sizeof link.subject, "Fido mail");
    link.account_mask = 1;
    node.link_kinds = uint8_t(LINK_MAIL | (LINK_MAIL << NODE_LINK_FETCH_SHIFT));
    node.name = node_name;
    node.akas = &node_addr;
    node.aka_count = 1;
    node.node_id = 7;
    node.send_link = &link;
    node.fetch_link = &fetch;
    q.node = &node;
    q.number = 0x2A;
    q.index = &idx;
    idx.flags = QI_RQ_PREPARED;  // no .rq: nothing is recorded
  }
  void TearDown() override {
    g_menc_channel = saved;
    g_cfg.akas = nullptr;
    g_cfg.aka_count = 0;
    g_cfg.temp_dir[0] = '\0';
  }

  void style(uint8_t dialect, MailEncoding e) {
    bool b85 = e == MENC_B85;
    link.style = uint8_t((dialect << MLS_DIALECT_SHIFT) | ((b85 ? 0 : e) << MLS_ENCODING_SHIFT) | (b85 ? MLS_B85 : 0));
  }

  // Sends one file the way the send task does: the queue engine plans its
  // segments, reads, checksums (and enciphers) it and feeds the encoder,
  // whose mails go through the account's channel. The mails' paths.
  std::vector<std::string> send(const std::string& name, const std::string& data) {
    std::string path = src + name;
    write_file(path, data);
    QueueFile qf;
    qf.path = path;
    qf.name = name;
    qf.has_name = true;
    QueueRecord rec;
    q_make_transfer_file(qf, &node, &rec.transfer);
    q_plan_segments(&node, uint32_t(data.size()), &rec.transfer);
    MailSendCtx ctx{};
    ctx.queue = &q;
    ctx.account = &acc;
    TransferCallbacks cb{menc_begin_file, menc_encode_block, menc_send_file, menc_abort_file, &ctx};
    int r = q_send_file(&rec, &q, nullptr, 0, &cb);
    EXPECT_EQ(r, 0) << name;
    unlink(path.c_str());
    std::vector<std::string> mails;
    for (const std::string& f : dir_names(spool, ".txt")) mails.push_back(spool + f);
    for (const std::string& f : dir_names(spool, ".wrk")) unlink((spool + f).c_str());
    return mails;
  }

  int decode_file(const std::string& path, uint8_t dialects) {
    FileHandle* f = fio_open(path.c_str(), "rbCs");
    if (f == nullptr) return -100;
    MailClass cls{};
    cls.node = &node;
    cls.dialects = dialects;
    char from[] = "Peer System";
    char reply[] = "peer@kov.test";
    char subject[] = "Fido mail";
    cls.from = from;
    cls.reply_to = reply;
    cls.subject = subject;
    int r = mdec_decode_message(f, &cls);
    fio_close(f);
    return r;
  }

  // Decodes the mails in the given order, each taken out of the spool as
  // the intake does, then the split mails joined in the queue directory.
  // A mail named `refused` is expected to be refused as unsound.
  void receive(std::vector<std::string> mails, uint8_t dialects, unsigned seed, const std::string& refused = "") {
    std::mt19937 g(seed);
    std::shuffle(mails.begin(), mails.end(), g);
    for (const std::string& m : mails) {
      EXPECT_EQ(decode_file(m, dialects), m == refused ? MDEC_BAD : MDEC_DONE) << m;
      unlink(m.c_str());
    }
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<std::string> ins = dir_names(queue, ".in");
      if (ins.empty()) break;
      for (const std::string& f : ins) {
        EXPECT_EQ(decode_file(queue + f, dialects), MDEC_DONE) << f;
        unlink((queue + f).c_str());
      }
    }
  }

  // The received file is the sent one: same bytes, CRC-32 and MD5, and
  // nothing else is left anywhere.
  void expect_received(const std::string& in_dir, const std::string& name, const std::string& data) {
    ASSERT_EQ(dir_names(in_dir), std::vector<std::string>{name});
    std::string got = read_file(in_dir + name);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_EQ(crc_of(got), crc_of(data));
    EXPECT_EQ(md5_hex(got), md5_hex(data));
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(dir_names(queue).empty()) << "partial records left behind";
    EXPECT_TRUE(dir_names(tmp).empty());
    EXPECT_TRUE(dir_names(work).empty());
    unlink((in_dir + name).c_str());
  }
};

// The grid: every dialect with each encoding it uses, every size, every
// part limit. 2565 bytes is a whole number of base64 (57-byte) and UUE
// (45-byte) lines, so that a segment ends exactly at a line end; for the
// plain dialect, which cuts by encoded lines, it is just a larger limit.
// The 1000001-byte file (encoded in the work directory) runs with one
// encoding per dialect and with the limits 0 and 2565: with 300 bytes it
// would take 3334 mails per run without covering another path.
TEST_F(MdecAccept, RoundTripTableThroughTheFileChannel) {
  struct Combo {
    uint8_t dialect;
    MailEncoding enc;
    uint8_t dialects;
    bool big;  // also the 1000001-byte file
  };
  const Combo combos[] = {
      {MDIAL_PLAIN, MENC_BASE64, MC_DIAL_OWN, true},    {MDIAL_PLAIN, MENC_UUE, MC_DIAL_OWN, false},
      {MDIAL_PLAIN, MENC_XXE, MC_DIAL_OWN, false},      {MDIAL_PLAIN, MENC_B85, MC_DIAL_OWN, false},
      {MDIAL_SEAT, MENC_BASE64, MC_DIAL_SEAT, true},    {MDIAL_SEAT, MENC_UUE, MC_DIAL_SEAT, false},
      {MDIAL_SEAT, MENC_XXE, MC_DIAL_SEAT, false},      {MDIAL_SEAT, MENC_B85, MC_DIAL_SEAT, true},
      {MDIAL_ALLFIX, MENC_UUE, MC_DIAL_ALLFIX, true},   {MDIAL_TRANSX, MENC_B86, MC_DIAL_TRANSX, true},
  };
  const size_t sizes[] = {0, 1, 45, 46, 9180, 9181, 1000001};
  const uint32_t limits[] = {0, 300, 2565};
  unsigned seed = 1;
  for (const Combo& c : combos) {
    for (size_t size : sizes) {
      for (uint32_t limit : limits) {
        if (size > 100000 && (!c.big || limit == 300)) continue;
        SCOPED_TRACE("dialect " + std::to_string(c.dialect) + " encoding " + std::to_string(c.enc) + " size " +
                     std::to_string(size) + " part_limit " + std::to_string(limit));
        style(c.dialect, c.enc);
        link.part_limit = limit;
        std::string data = random_bytes(size, ++seed);
        std::vector<std::string> mails = send("0000abcd.pkt", data);
        ASSERT_FALSE(mails.empty());
        // Plain mails are cut by encoded lines, the others by bytes.
        uint64_t cut_above = c.dialect == MDIAL_PLAIN ? uint64_t(limit) * 100 : limit;
        if (limit != 0 && size > cut_above) {
          EXPECT_GT(mails.size(), 1u) << "the part limit did not split";
        }
        receive(mails, c.dialects, seed);
        expect_received(inbound, "0000abcd.pkt", data);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A secure node whose session password keys the Ftn-Auth digest: its
// split file proves itself at the join and goes to the secure inbound;
// the same segments with a forged one among them (a matching From, no
// digest) put the file into the normal inbound.
TEST_F(MdecAccept, SplitFileFromASecureSenderNeedsProofInEveryPiece) {
  char pw[] = "sessionpw";
  NodeSecrets sec{};
  sec.session_password = pw;
  node.secrets = &sec;
  node.flags = NODE_SECURE;
  q.flags = QN_NODE_TABLE;
  style(MDIAL_SEAT, MENC_BASE64);
  link.options = MLO_FTN_AUTH;
  link.part_limit = 2565;
  std::string data = random_bytes(3 * 2565 + 10, 77);

  std::vector<std::string> mails = send("seg.pkt", data);
  ASSERT_EQ(mails.size(), 4u);
  std::vector<std::string> texts;
  for (const std::string& m : mails) texts.push_back(read_file(m));
  for (const std::string& t : texts) {
    ASSERT_NE(t.find("Ftn-Auth: "), std::string::npos);
  }
  receive(mails, MC_DIAL_SEAT, 5);
  expect_received(secure, "seg.pkt", data);
  EXPECT_TRUE(dir_names(inbound).empty());

  // The second segment again, its digest line taken out: whoever wrote it
  // cannot prove to be the node.
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string t = texts[i];
    if (i == 1) {
      size_t at = t.find("Ftn-Auth: ");
      t.erase(at, t.find('\n', at) + 1 - at);
    }
    write_file(mails[i], t);
  }
  receive(mails, MC_DIAL_SEAT, 6);
  expect_received(inbound, "seg.pkt", data);
  EXPECT_TRUE(dir_names(secure).empty());

  // The whole file sent again by someone who only knows the node's From
  // address: no piece carries a digest, so none proves the sender.
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string t = texts[i];
    size_t at = t.find("Ftn-Auth: ");
    t.erase(at, t.find('\n', at) + 1 - at);
    write_file(mails[i], t);
  }
  receive(mails, MC_DIAL_SEAT, 7);
  expect_received(inbound, "seg.pkt", data);
  EXPECT_TRUE(dir_names(secure).empty());
  node.secrets = nullptr;
}

// The TransX envelope, keyed with the link's secret, travels with the
// first segment only: the later ones cannot prove their sender, so a split
// TransX file joins into the normal inbound even from a secure node; a
// wrong envelope on the first piece refuses it and the file never joins.
TEST_F(MdecAccept, SplitTransxFileProvesOnlyItsFirstPiece) {
  char pw[] = "sessionpw";
  NodeSecrets sec{};
  sec.session_password = pw;
  node.secrets = &sec;
  node.flags = NODE_SECURE;
  q.flags = QN_NODE_TABLE;
  style(MDIAL_TRANSX, MENC_B86);
  link.part_limit = 2565;
  std::string data = random_bytes(2 * 2565 + 3, 78);
  std::vector<std::string> mails = send("tx.pkt", data);
  ASSERT_EQ(mails.size(), 3u);
  std::vector<std::string> texts;
  for (const std::string& m : mails) texts.push_back(read_file(m));
  receive(mails, MC_DIAL_TRANSX, 8);
  expect_received(inbound, "tx.pkt", data);
  EXPECT_TRUE(dir_names(secure).empty());

  size_t with_envelope = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find("Trans-Envelope: ") != std::string::npos) {
      with_envelope = i;
      break;
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string t = texts[i];
    if (i == with_envelope) {
      size_t at = t.find("Trans-Envelope: ");
      ASSERT_NE(at, std::string::npos);
      at += 16;
      t[at] = t[at] == '0' ? '1' : '0';
    }
    write_file(mails[i], t);
  }
  // The part whose envelope was changed is refused; without it the file
  // is never joined.
  receive(mails, MC_DIAL_TRANSX, 9, mails[with_envelope]);
  EXPECT_TRUE(dir_names(secure).empty());
  EXPECT_TRUE(dir_names(inbound).empty());
  node.secrets = nullptr;
}

TEST_F(MdecAccept, SwaksAttachmentDecodesToTheIdenticalFile) {
  if (!have_program("swaks")) GTEST_SKIP() << "swaks not installed";
  for (size_t size : {size_t(0), size_t(1), size_t(57), size_t(70000)}) {
    SCOPED_TRACE(size);
    std::string data = random_bytes(size, unsigned(size) + 90);
    std::string file = src + "sw.bin";
    write_file(file, data);
    std::string mail = tmp + "swaks.eml";
    std::string cmd = "swaks --to fido@kov.test --from peer@kov.test --attach-type application/octet-stream --attach @" +
                      file + " --dump-mail > " + mail + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    unlink(file.c_str());
    EXPECT_EQ(decode_file(mail, 0), MDEC_DONE);
    unlink(mail.c_str());
    std::vector<std::string> got = dir_names(inbound);
    ASSERT_EQ(got, std::vector<std::string>{"sw.bin"});
    EXPECT_TRUE(read_file(inbound + "sw.bin") == data);
    unlink((inbound + "sw.bin").c_str());
  }
}

}  // namespace
