// Partial-file reception: segments kept per transfer id and joined when the
// last one arrives, whatever the order; a join whose CRC or MD5 differs
// from the announced one never reaches the inbound; hostile segment numbers
// are refused before anything grows; ageing asks again and expires.
#include "fido/ptl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/crc32.h"
#include "core/fio.h"
#include "core/le.h"
#include "core/md5.h"
#include "fido/inb.h"
#include "fido/q_add.h"
#include "fido/q_store.h"
#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

uint32_t crc_of(const std::string& s) { return util_crc32_update(s.data(), s.size(), 0xFFFFFFFFu); }

std::string payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + size_t(seed) * 7) & 0xFF);
  return s;
}

struct PtlEnv : ::testing::Test {
  ScratchDir dir{"kovptl"};
  std::string queue, inbound, work, dec;
  NodeRecord* table = nullptr;
  NodeIndex* index = nullptr;
  InbHooks saved_hooks = g_inb_hooks;
  int decoded = 0;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    queue = dir.file("queue");
    inbound = dir.file("in");
    work = dir.file("work");
    dec = dir.file("dec");
    for (const auto& d : {queue, inbound, work, dec}) mkdir(d.c_str(), 0700);
    g_cfg = GeneralConfig{};
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", queue.c_str());
    std::snprintf(g_cfg.inbound_dir, sizeof g_cfg.inbound_dir, "%s/", inbound.c_str());
    std::snprintf(g_cfg.secure_inbound_dir, sizeof g_cfg.secure_inbound_dir, "%s/", inbound.c_str());
    std::snprintf(g_cfg.work_dir, sizeof g_cfg.work_dir, "%s/", work.c_str());
    std::snprintf(g_cfg.temp_dir, sizeof g_cfg.temp_dir, "%s/", work.c_str());
    g_cfg.next_queue_number = 1;
    table = static_cast<NodeRecord*>(std::calloc(4, sizeof(NodeRecord)));
    index = static_cast<NodeIndex*>(std::calloc(4, sizeof(NodeIndex)));
    g_cfg.nodes = table;
    g_node_index = index;
    g_attach_dir = nullptr;
  }
  void TearDown() override {
    q_end_run();
    q_shutdown();
    for (unsigned i = 0; i < g_cfg.node_count; ++i) {
      for (NodeIndexSlot& slot : index[i].slots) std::free(slot.data);
      std::free(table[i].akas);
      std::free(table[i].send_link);
      std::free(table[i].name);
    }
    std::free(table);
    std::free(index);
    g_node_index = nullptr;
    g_cfg = GeneralConfig{};
    g_inb_hooks = saved_hooks;
  }
  NodeRecord* add_node(const char* addr, uint8_t manifest_mode) {
    NodeRecord& n = table[g_cfg.node_count];
    n.node_id = ++g_cfg.node_count;
    n.akas = static_cast<FtnAddr*>(std::calloc(1, sizeof(FtnAddr)));
    n.akas[0] = addr_parse(addr);
    n.aka_count = 1;
    n.link_kinds = LINK_MAIL;
    n.flags = manifest_mode;
    n.mft_hours = 1;
    n.name = static_cast<char*>(std::calloc(1, NODE_NAME_SIZE));
    n.send_link = std::calloc(1, sizeof(MailLink));
    return &n;
  }
  // A decoded segment handed over as the mail decoder does.
  int store(NodeRecord* node, const std::string& id, const char* name, uint32_t no, uint32_t count,
            const std::string& data, const std::string* whole = nullptr, uint8_t flags = 0) {
    ReceivedFile rf;
    std::memset(&rf, 0, sizeof rf);
    rf.node = node;
    std::snprintf(rf.name, sizeof rf.name, "%s", name);
    std::snprintf(rf.path, sizeof rf.path, "%s/seg%d", dec.c_str(), ++decoded);
    write_file(rf.path, data);
    std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "%s", id.c_str());
    rf.segment_no = no;
    rf.segment_count = count;
    rf.flags = flags;
    if (whole != nullptr) {
      rf.announced_crc = crc_of(*whole);
      Md5Ctx c;
      md5_init(&c);
      md5_update(&c, whole->data(), whole->size());
      md5_final(rf.announced_md5, &c);
      rf.flags |= RF_CRC_VALID | RF_MD5_VALID;
    }
    return ptl_store_segment(&rf, nullptr);
  }
  bool read_record(const std::string& id, PartialRecord* r, std::string* name = nullptr) {
    std::string path, n;
    if (ptl_find(id.c_str(), &path, &n) != 1) return false;
    if (name) *name = n;
    FileHandle* f = fio_open(path.c_str(), "rbCs");
    if (!f) return false;
    bool ok = ptl_read(r, f) == 1;
    fio_close(f);
    return ok;
  }
  // Patches a u32 of a record on disk (times the tests cannot wait for).
  void patch_u32(const std::string& id, long offset, uint32_t value) {
    std::string path;
    ASSERT_EQ(ptl_find(id.c_str(), &path, nullptr), 1);
    FileHandle* f = fio_open(path.c_str(), "+bCs");
    ASSERT_NE(f, nullptr);
    uint8_t b[4];
    le_put32(b, value);
    fio_seek(f, offset, SEEK_SET);
    fio_write(b, 1, 4, f);
    fio_close(f);
  }
  size_t receipts_written() const {
    size_t n = 0;
    for (const auto& name : names_in(work))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".rpt") ++n;
    return n;
  }
};

TEST_F(PtlEnv, ArrivalOrdersAllJoinTheSameFile) {
  NodeRecord* node = add_node("2:50/1", 0);
  const std::string whole = payload(3 * 1000 + 17, 1);
  const std::vector<std::string> parts = {whole.substr(0, 1000), whole.substr(1000, 1000), whole.substr(2000)};
  const std::vector<std::vector<uint32_t>> orders = {{3, 1, 2}, {1, 2, 3}, {2, 3, 1}, {1, 1, 3, 2}, {3, 3, 2, 2, 1}};
  int round = 0;
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    std::string id = "0000000A1234ABCD-order" + std::to_string(round);
    std::string name = "file" + std::to_string(round++) + ".bin";
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_EQ(store(node, id, name.c_str(), order[i], 3, parts[order[i] - 1], &whole), PTL_STORED);
      if (i + 1 < order.size()) {
        PartialRecord r;
        ASSERT_TRUE(read_record(id, &r));
        EXPECT_EQ(r.bitmap.size(), 3u) << "the total sizes the bitmap from the first segment on";
        std::set<uint32_t> distinct(order.begin(), order.begin() + long(i) + 1);
        EXPECT_EQ(r.received, distinct.size()) << "a segment received twice counts once";
      }
    }
    EXPECT_EQ(read_all(inbound + "/" + name), whole);
    PartialRecord gone;
    EXPECT_FALSE(read_record(id, &gone)) << "the record goes with the join";
  }
  EXPECT_TRUE(names_in(queue).empty()) << "no record or segment file is left";
  EXPECT_TRUE(names_in(dec).empty()) << "decoded segment files are taken over";
}

TEST_F(PtlEnv, DamagedJoinNeverReachesTheInboundAndAsksAgain) {
  NodeRecord* node = add_node("2:50/2", 1);  // manifest mode: receipts are written
  const std::string whole = payload(2500, 2);
  struct Case {
    const char* what;
    bool bad_crc;
    bool bad_md5;
  };
  const Case cases[] = {{"crc", true, false}, {"md5", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = std::string("0000000B00000001-") + c.what;
    std::string announced = whole;
    announced[c.bad_crc ? 5 : 6] ^= 1;
    ReceivedFile rf;
    for (uint32_t no = 1; no <= 2; ++no) {
      std::memset(&rf, 0, sizeof rf);
      rf.node = node;
      std::snprintf(rf.name, sizeof rf.name, "bad%s.bin", c.what);
      std::snprintf(rf.path, sizeof rf.path, "%s/bad%u", dec.c_str(), no);
      write_file(rf.path, whole.substr((no - 1) * 1250, 1250));
      std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "%s", id.c_str());
      rf.segment_no = no;
      rf.segment_count = 2;
      rf.announced_crc = crc_of(c.bad_crc ? announced : whole);
      Md5Ctx m;
      md5_init(&m);
      const std::string& for_md5 = c.bad_md5 ? announced : whole;
      md5_update(&m, for_md5.data(), for_md5.size());
      md5_final(rf.announced_md5, &m);
      rf.flags = RF_CRC_VALID | RF_MD5_VALID;
      ASSERT_EQ(ptl_store_segment(&rf, nullptr), PTL_STORED);
    }
    EXPECT_TRUE(names_in(inbound).empty()) << "a file that fails its check is not handed on";
  }
  // One negative receipt per damaged file, naming its id.
  std::string all;
  for (const auto& n : names_in(work))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".rpt") all += read_all(work + "/" + n);
  EXPECT_NE(all.find("id=0000000B00000001-crc Nak"), std::string::npos) << all;
  EXPECT_NE(all.find("id=0000000B00000001-md5 Nak"), std::string::npos) << all;
}

TEST_F(PtlEnv, HostileSegmentNumbersAreRefusedBeforeAnythingGrows) {
  NodeRecord* node = add_node("2:50/3", 0);
  struct Case {
    uint32_t no, count;
  };
  const Case cases[] = {{0, 3}, {4, 3}, {1, 100000}, {30001, 0}, {0xFFFFFFFFu, 0}, {2, 1}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.no) + "/" + std::to_string(c.count));
    std::string id = "hostile" + std::to_string(i++);
    EXPECT_EQ(store(node, id, "h.bin", c.no, c.count, "x"), PTL_REFUSED);
    PartialRecord r;
    EXPECT_FALSE(read_record(id, &r));
  }
  EXPECT_TRUE(names_in(queue).empty());
  EXPECT_TRUE(names_in(dec).empty()) << "a refused segment is dropped";

  // Against a known total: beyond it, or a different total, is refused.
  ASSERT_EQ(store(node, "known", "k.bin", 1, 3, "a"), PTL_STORED);
  EXPECT_EQ(store(node, "known", "k.bin", 5, 0, "b"), PTL_REFUSED);
  EXPECT_EQ(store(node, "known", "k.bin", 2, 4, "b"), PTL_REFUSED);
  PartialRecord r;
  ASSERT_TRUE(read_record("known", &r));
  EXPECT_EQ(r.bitmap.size(), 3u);
  EXPECT_EQ(r.received, 1u);
}

TEST_F(PtlEnv, UnknownTotalGrowsTheBitmapUntilATotalArrives) {
  NodeRecord* node = add_node("2:50/4", 0);
  const std::string whole = "first-half|second-half|third";
  ASSERT_EQ(store(node, "grow", "g.txt", 2, 0, whole.substr(11, 12)), PTL_STORED);
  PartialRecord r;
  ASSERT_TRUE(read_record("grow", &r));
  EXPECT_EQ(r.total, 0u);
  EXPECT_EQ(r.bitmap.size(), 2u) << "as long as the segment number";
  ASSERT_EQ(store(node, "grow", "g.txt", 1, 0, whole.substr(0, 11)), PTL_STORED);
  EXPECT_TRUE(names_in(inbound).empty()) << "no join while the total is unknown";
  ASSERT_EQ(store(node, "grow", "g.txt", 3, 3, whole.substr(23), &whole), PTL_STORED);
  EXPECT_EQ(read_all(inbound + "/g.txt"), whole);
}

TEST_F(PtlEnv, CollidingIdsGetAnRNameAndCompleteIndependently) {
  NodeRecord* node = add_node("2:50/5", 0);
  ASSERT_EQ(crc_of("plumless"), crc_of("buckeroo"));
  char crc_name[16];
  std::snprintf(crc_name, sizeof crc_name, "%x", crc_of("plumless"));
  ASSERT_EQ(store(node, "plumless", "p.bin", 1, 2, "p1"), PTL_STORED);
  ASSERT_EQ(store(node, "buckeroo", "b.bin", 2, 2, "b2"), PTL_STORED);
  std::string first, second;
  PartialRecord r;
  ASSERT_TRUE(read_record("plumless", &r, &first));
  ASSERT_TRUE(read_record("buckeroo", &r, &second));
  EXPECT_EQ(first, crc_name);
  EXPECT_EQ(second, "r      1");
  ASSERT_EQ(store(node, "buckeroo", "b.bin", 1, 2, "b1"), PTL_STORED);
  ASSERT_EQ(store(node, "plumless", "p.bin", 2, 2, "p2"), PTL_STORED);
  EXPECT_EQ(read_all(inbound + "/p.bin"), "p1p2");
  EXPECT_EQ(read_all(inbound + "/b.bin"), "b1b2");
  EXPECT_TRUE(names_in(queue).empty());
}

TEST_F(PtlEnv, SplitMailStaysInTheQueueDirectory) {
  NodeRecord* node = add_node("2:50/6", 0);
  ASSERT_EQ(store(node, "mail-id", "", 2, 2, "world"), PTL_STORED);
  std::string rec_name;
  PartialRecord r;
  ASSERT_TRUE(read_record("mail-id", &r, &rec_name));
  ASSERT_EQ(store(node, "mail-id", "", 1, 2, "hello "), PTL_STORED);
  EXPECT_EQ(read_all(queue + "/" + rec_name + ".in"), "hello world");
  EXPECT_EQ(names_in(queue), std::set<std::string>{rec_name + ".in"});
  EXPECT_TRUE(names_in(inbound).empty());
}

TEST_F(PtlEnv, AgeingExpiresRecords) {
  NodeRecord* node = add_node("2:50/7", 0);
  g_cfg.ptl_expiry_hours = 2;
  ASSERT_EQ(store(node, "old", "old.bin", 1, 2, "x"), PTL_STORED);
  ASSERT_EQ(store(node, "young", "young.bin", 1, 2, "y"), PTL_STORED);
  PartialRecord r;
  ASSERT_TRUE(read_record("old", &r));
  uint32_t now = uint32_t(time(nullptr));
  EXPECT_GE(r.expiry, now + 7000);
  patch_u32("old", 4, now - 10);
  ptl_age();
  EXPECT_FALSE(read_record("old", &r));
  EXPECT_TRUE(read_record("young", &r));
  EXPECT_EQ(names_in(queue).size(), 2u) << "the young record and its one segment";

  // Manifest-mode senders keep their records without expiry.
  NodeRecord* careful = add_node("2:50/8", 1);
  ASSERT_EQ(store(careful, "kept", "kept.bin", 1, 2, "k"), PTL_STORED);
  ASSERT_TRUE(read_record("kept", &r));
  EXPECT_EQ(r.expiry, 0u);
}

TEST_F(PtlEnv, ResendRequestsStopAfterTheLimit) {
  NodeRecord* node = add_node("2:50/9", 1);
  g_cfg.spool_flags = 2 << 2;  // resend limit 2
  ASSERT_EQ(store(node, "0000000C00000002-slow", "slow.bin", 1, 3, "s"), PTL_STORED);
  PartialRecord r;
  uint32_t now = uint32_t(time(nullptr));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    patch_u32("0000000C00000002-slow", 0, now - 1);
    size_t before = receipts_written();
    ptl_age();
    EXPECT_EQ(receipts_written(), before + 1) << "a request for the missing segments";
    ASSERT_TRUE(read_record("0000000C00000002-slow", &r));
    if (round < 3) {
      EXPECT_EQ((r.flags & PTL_REQUESTS_MASK) >> PTL_REQUESTS_SHIFT, unsigned(round));
      EXPECT_GE(r.next_request, now + 3000);
    } else {
      EXPECT_EQ(r.next_request, PTL_NEVER);
      EXPECT_EQ(r.flags & PTL_REQUESTS_MASK, 0);
    }
  }
  size_t before = receipts_written();
  ptl_age();
  EXPECT_EQ(receipts_written(), before) << "never again; the record waits for its expiry";
}

TEST_F(PtlEnv, TemporarySenderIsAskedAtMostOnce) {
  g_cfg.default_manifests = true;
  g_cfg.spool_flags = 3 << 2;
  NodeRecord temp{};
  char name[NODE_NAME_SIZE] = "someone";
  MailLink link{};
  std::snprintf(link.address, sizeof link.address, "someone@example.org");
  link.account_mask = 1;
  temp.name = name;
  temp.link_kinds = LINK_MAIL;
  temp.send_link = &link;
  temp.flags = NODE_TEMPORARY;
  temp.mft_hours = 1;
  ASSERT_EQ(store(&temp, "0000000D00000003-t", "t.bin", 1, 2, "t"), PTL_STORED);
  PartialRecord r;
  ASSERT_TRUE(read_record("0000000D00000003-t", &r));
  EXPECT_TRUE(r.has_sender);
  EXPECT_STREQ(r.sender.link.address, "someone@example.org");
  uint32_t now = uint32_t(time(nullptr));
  patch_u32("0000000D00000003-t", 0, now - 1);
  ptl_age();
  EXPECT_EQ(receipts_written(), 1u);
  ASSERT_TRUE(read_record("0000000D00000003-t", &r));
  EXPECT_EQ(r.next_request, PTL_NEVER);
  ptl_age();
  EXPECT_EQ(receipts_written(), 1u);
}

TEST_F(PtlEnv, DropRemovesRecordAndSegments) {
  NodeRecord* node = add_node("2:50/10", 0);
  ASSERT_EQ(store(node, "cancelled", "c.bin", 1, 3, "1"), PTL_STORED);
  ASSERT_EQ(store(node, "cancelled", "c.bin", 3, 3, "3"), PTL_STORED);
  ASSERT_EQ(store(node, "stays", "s.bin", 1, 3, "1"), PTL_STORED);
  ptl_drop("cancelled");
  PartialRecord r;
  EXPECT_FALSE(read_record("cancelled", &r));
  EXPECT_TRUE(read_record("stays", &r));
  EXPECT_EQ(names_in(queue).size(), 2u);
}

TEST_F(PtlEnv, TruncatedRecordsAreRejected) {
  NodeRecord* node = add_node("2:50/11", 0);
  ASSERT_EQ(store(node, "cut", "cut.bin", 1, 3, "1"), PTL_STORED);
  std::string path;
  ASSERT_EQ(ptl_find("cut", &path, nullptr), 1);
  std::string full = read_all(path);
  for (size_t len : {size_t(0), size_t(10), size_t(59), size_t(60), full.size() - 1}) {
    SCOPED_TRACE(len);
    write_file(dir.file("cut.ptl"), full.substr(0, len));
    FileHandle* f = fio_open(dir.file("cut.ptl").c_str(), "rbCs");
    ASSERT_NE(f, nullptr);
    PartialRecord r;
    EXPECT_EQ(ptl_read(&r, f), 0);
    fio_close(f);
  }
  // A hostile bitmap length is not believed.
  std::string bad = full;
  bad[18] = char(0xFF);
  bad[19] = char(0xFF);
  write_file(dir.file("cut.ptl"), bad);
  FileHandle* f = fio_open(dir.file("cut.ptl").c_str(), "rbCs");
  PartialRecord r;
  EXPECT_EQ(ptl_read(&r, f), 0);
  fio_close(f);
}

}  // namespace

// One record of a known sender, written by hand from the byte table, both
// ways.
TEST(PtlRecord, RecordMatchesTheByteTable) {
  ScratchDir dir{"kovptlrec"};
  ASSERT_TRUE(dir.ok());
  std::string want;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) want += char((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    want += char(v & 0xFF);
    want += char(v >> 8);
  };
  u32(0x11223344);  // next request
  u32(0x55667788);  // expiry
  u32(9);           // node id
  u16(3);           // id length
  want += char(4);  // name length
  want += '\0';
  u16(5);              // total
  u16(5);              // bitmap length
  u16(2);              // received
  want += char(0xC1);  // flags: dialect 1, CRC and MD5 valid
  want += '\0';
  want += std::string(12, '\0');  // memory-only slots
  u32(0);
  u32(0xCAFEBABE);                                     // crc
  for (int i = 0; i < 16; ++i) want += char(0x10 + i);  // md5
  want += "x9z";                                        // id
  want += std::string("\x01\x00\x00\x02\x00", 5);       // bitmap
  want += "f.zp";                                       // name
  PartialRecord rec;
  rec.next_request = 0x11223344;
  rec.expiry = 0x55667788;
  rec.node_id = 9;
  rec.total = 5;
  rec.received = 2;
  rec.flags = 0xC1;
  rec.crc = 0xCAFEBABE;
  for (int i = 0; i < 16; ++i) rec.md5[i] = uint8_t(0x10 + i);
  rec.id = "x9z";
  rec.bitmap = {1, 0, 0, 2, 0};
  rec.name = "f.zp";
  std::string path = dir.file("r.ptl");
  FileHandle* f = fio_open(path.c_str(), "wcbCs");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(ptl_write(&rec, f), 0);
  ASSERT_EQ(fio_close(f), 0);
  EXPECT_EQ(kovtest::read_file(path), want);
  f = fio_open(path.c_str(), "rbCs");
  ASSERT_NE(f, nullptr);
  PartialRecord back;
  ASSERT_EQ(ptl_read(&back, f), 1);
  fio_close(f);
  EXPECT_EQ(back.next_request, rec.next_request);
  EXPECT_EQ(back.expiry, rec.expiry);
  EXPECT_EQ(back.node_id, rec.node_id);
  EXPECT_EQ(back.total, rec.total);
  EXPECT_EQ(back.received, rec.received);
  EXPECT_EQ(back.flags, rec.flags);
  EXPECT_EQ(back.crc, rec.crc);
  EXPECT_EQ(std::memcmp(back.md5, rec.md5, 16), 0);
  EXPECT_EQ(back.id, rec.id);
  EXPECT_EQ(back.bitmap, rec.bitmap);
  EXPECT_EQ(back.name, rec.name);
  EXPECT_FALSE(back.has_sender);
  ptl_free(&back);
}
