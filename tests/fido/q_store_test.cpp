/*
 * Checks how queues are kept on disk and in memory: the record chains of .tq and .rq files, queue
 * numbers, the sorted queue list, and the index that carries tracking files from one run to the
 * next. Many tests write files byte by byte or with small builders, call one store function, and
 * read the result back independently, which pins the format from both sides. Queue directory, node
 * table and queue list are globals, set up by an environment object whose destructor shuts the
 * queues down. Calling q_shutdown in the middle of a test stands for the end of a cycle.
 */
#include "fido/q_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "core/le.h"
#include "core/sys_state.h"
#include "fido/mif_sem.h"
#include "fido/q_add.h"
#include "tests/support/node_table.h"
#include "tests/support/scratch.h"

namespace {

using Bytes = std::vector<uint8_t>;

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(i), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Joins byte strings in order, so a payload can be written as its fields appear in the file.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The terminating NUL is part of the stored string and so counts in the payload length.
Bytes text(const char* s) {
  Bytes b(s, s + std::strlen(s));
  b.push_back(0);
  return b;
}

// Builds the 10-byte record header: next offset, own offset, then a 16-bit word with the length in
// the upper 12 bits and the type in the lower 4. A length of 8 is therefore stored as 0x80 plus
// the type, and no length above 4095 fits.
Bytes header(uint32_t next, uint32_t self, uint8_t type, uint32_t len) {
  Bytes b(10);
  le_put32(b.data(), next);
  le_put32(b.data() + 4, self);
  le_put16(b.data() + 8, uint16_t(len << 4 | type));
  return b;
}

// A queue directory and a node table of up to 8 nodes for one test.
struct QueueEnv {
  ScratchDir dir{"kovq"};
  // Declared before table and index, which are initialised from it. Members go in reverse order
  // after the destructor body, so the nodes and the directory are both still there during
  // q_shutdown.
  TestNodeTable nodes{8};
  NodeRecord* table = nodes.table;
  NodeIndex* index = nodes.index;

  QueueEnv() {
    g_cfg = GeneralConfig{};
    // The directory is stored with its trailing slash, so that a file name can be appended
    // directly.
    std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", dir.path.c_str());
    g_cfg.next_queue_number = 1;
    g_cfg.nodes = table;
    g_node_index = index;
  }
  ~QueueEnv() {
    // Must come before the configuration is reset, because shutting down still needs the queue
    // directory and the node table.
    q_shutdown();
    g_cfg = GeneralConfig{};
  }
  std::string path(const std::string& name) const { return dir.file(name); }

  NodeRecord* add_node(const char* addr, uint8_t send_kind, uint32_t id) { return nodes.add(addr, send_kind, id); }
};

// One record written by hand, its decoded form checked, and re-encoding
// must give the same bytes.
struct RecordCase {
  const char* what;
  uint8_t type;
  Bytes payload;
  // Takes the decoded record and checks its fields; a plain function pointer suffices because the
  // lambdas in the table capture nothing.
  void (*check)(const QueueRecord&);
};

// Reading and writing are tested against the same hand-written bytes. A mistake made alike in the
// decoder and the encoder would pass a mere round trip, but not the field checks in between.
TEST(QStoreRecord, DecodesAndEncodesEveryTypeByteForByte) {
  Bytes md5(16);
  for (int i = 0; i < 16; ++i) md5[size_t(i)] = uint8_t(0xA0 + i);
  // A mail destination is one block of fixed-width fields. The strings are copied without their
  // NUL, since the zeroed block already ends them: the address starts at 43 and the subject at
  // 143, which leaves 100 bytes for the address.
  Bytes mail_dest(MAIL_DEST_SIZE, 0);
  std::memcpy(mail_dest.data(), "Some Node", 9);
  mail_dest[40] = 0x1A;                                   // style
  mail_dest[41] = 0x05;                                   // options
  std::memcpy(mail_dest.data() + 43, "node@example.org", 16);
  std::memcpy(mail_dest.data() + 143, "Files", 5);
  le_put32(mail_dest.data() + 193, 10000);                // part limit
  le_put32(mail_dest.data() + 197, 0x6);                  // account mask

  const RecordCase cases[] = {
      {"queue file with name", QR_FILE,
       cat({{0x01, 0x01, 0x02, 0x00, 0x21, 0x5A, 0x34, 0x6C, 0x78, 0x56, 0x34, 0x12, 0x00, 0x10, 0x00, 0x00, 0xBE, 0xBA,
             0xFE, 0xCA},
            md5,
            text("/a/b"),
            text("X.PKT")}),
       [](const QueueRecord& r) {
         // Numbers are stored with the low byte first: 01 01 02 00 reads as 0x20101.
         EXPECT_EQ(r.file.flags, 0x20101u);
         EXPECT_EQ(r.file.dos_date, 0x5A21);
         EXPECT_EQ(r.file.dos_time, 0x6C34);
         EXPECT_EQ(r.file.mtime, 0x12345678u);
         EXPECT_EQ(r.file.size, 0x1000u);
         EXPECT_EQ(r.file.crc, 0xCAFEBABEu);
         EXPECT_EQ(r.file.md5[15], 0xAF);
         EXPECT_EQ(r.file.path, "/a/b");
         EXPECT_TRUE(r.file.has_name);
         EXPECT_EQ(r.file.name, "X.PKT");
       }},
      {"queue file without name", QR_FILE, cat({Bytes(20, 0), Bytes(16, 0), text("/x")}),
       [](const QueueRecord& r) {
         EXPECT_EQ(r.file.path, "/x");
         // The name is optional, and its absence is seen from the payload ending after the path.
         // Re-encoding must leave it out again and not write an empty string, or the bytes would
         // differ.
         EXPECT_FALSE(r.file.has_name);
       }},
      {"transfer file with segments", QR_TRANSFER,
       cat({{0x29, 0, 0, 0},
            md5,
            {0xA8, 0x61, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x02, 0x01, 0x04, 0x03, 0x0D, 0x0C, 0x0B, 0x0A,
             0x02, 0x03, 0x00, 0x10, 0x27, 0x00, 0x00},
            text("f.zip"),
            {0x01, 0x03, 0x05}}),
       [](const QueueRecord& r) {
         const TransferFile& t = r.transfer;
         EXPECT_EQ(t.flags, 0x29u);
         EXPECT_EQ(t.md5[0], 0xA0);
         // A8 61 00 00 is 0x61A8, or 25,000. At a segment size of 10,000 that makes the 3 segments
         // whose status bytes follow the name, one byte each.
         EXPECT_EQ(t.size, 25000u);
         EXPECT_EQ(t.file_id, 0x11223344u);
         EXPECT_EQ(t.crc, 0x55667788u);
         EXPECT_EQ(t.dos_date, 0x0102);
         EXPECT_EQ(t.dos_time, 0x0304);
         EXPECT_EQ(t.mtime, 0x0A0B0C0Du);
         EXPECT_EQ(t.send_count, 2);
         EXPECT_EQ(t.segment_count, 3);
         EXPECT_EQ(t.segment_size, 10000u);
         EXPECT_EQ(t.name, "f.zip");
         EXPECT_EQ(t.segment_status, (Bytes{1, 3, 5}));
       }},
      {"write action", QR_ACTION,
       cat({{0x02, 0x1E, 0, 0, 0, 0x02, 0, 0, 0}, Bytes(8, 0), text("/q/1.rq"), {0x08, 0x01}}),
       [](const QueueRecord& r) {
         EXPECT_EQ(r.action.kind, QA_WRITE);
         EXPECT_EQ(r.action.offset, 0x1Eu);
         EXPECT_EQ(r.action.length, 2u);
         EXPECT_EQ(r.action.name, "/q/1.rq");
         // The bytes to be written follow the name directly. They have no terminator, so the
         // length field tells how many there are.
         EXPECT_EQ(r.action.data, (Bytes{0x08, 0x01}));
       }},
      {"delete action", QR_ACTION, cat({{0x01}, Bytes(16, 0), text("/out/x.pkt")}),
       [](const QueueRecord& r) {
         EXPECT_EQ(r.action.kind, QA_DELETE);
         EXPECT_EQ(r.action.name, "/out/x.pkt");
         EXPECT_TRUE(r.action.data.empty());
       }},
      {"segment map", QR_SEGMENT_MAP, cat({{0x07, 0, 0, 0}, Bytes(8, 0), {0x03, 0x30, 0x00, 0x01, 0x02}}),
       [](const QueueRecord& r) {
         EXPECT_EQ(r.map.node_id, 7u);
         EXPECT_EQ(r.map.flags, 3);
         // Stored as 30 00, which is 0x30.
         EXPECT_EQ(r.map.wait, 48);
         EXPECT_EQ(r.map.status, (Bytes{0, 1, 2}));
       }},
      {"recipient", QR_RECIPIENT, cat({Bytes(4, 0), text("a@b.c")}),
       [](const QueueRecord& r) { EXPECT_EQ(r.recipient.address, "a@b.c"); }},
      {"forwarded mail", QR_MAIL, cat({Bytes(12, 0), text("user"), text("dom"), text("r@x")}),
       [](const QueueRecord& r) {
         EXPECT_EQ(r.mail.user, "user");
         EXPECT_EQ(r.mail.domain, "dom");
         EXPECT_EQ(r.mail.recipient, "r@x");
       }},
      {"mail destination", QR_MAIL_DEST, mail_dest,
       [](const QueueRecord& r) {
         EXPECT_STREQ(r.dest.name, "Some Node");
         EXPECT_EQ(r.dest.link.style, 0x1A);
         EXPECT_EQ(r.dest.link.options, 0x05);
         EXPECT_STREQ(r.dest.link.address, "node@example.org");
         EXPECT_STREQ(r.dest.link.subject, "Files");
         EXPECT_EQ(r.dest.link.part_limit, 10000u);
         EXPECT_EQ(r.dest.link.account_mask, 6u);
       }},
  };
  QueueEnv env;
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = env.path("r.tq");
    // Both offsets are 0: the record lies at the start of the file and has no successor.
    write_file(p, cat({header(0, 0, c.type, uint32_t(c.payload.size())), c.payload}));
    FileHandle* f = fio_open(p.c_str(), "rbCs");
    ASSERT_NE(f, nullptr);
    QueueRecord* r = q_read_record(f);
    fio_close(f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(q_record_type(*r), c.type);
    // The length covers the payload only, not the 10 header bytes.
    EXPECT_EQ(q_record_length(*r), c.payload.size());
    c.check(*r);
    Bytes again;
    ASSERT_TRUE(q_record_encode(*r, &again));
    EXPECT_EQ(again, c.payload);
    q_record_free(r);
  }
}

// Files of 4 GiB and more: the records keep their 32-bit size fields, which
// hold 0xFFFFFFFF for them ("this size or more"); memory has the real size.
TEST(QStoreRecord, SizesBeyond32BitsAreStoredAsTheLargestField) {
  struct Case {
    uint64_t size;
    uint32_t stored;
  } cases[] = {{0, 0}, {0xFFFFFFFEull, 0xFFFFFFFEu}, {0xFFFFFFFFull, 0xFFFFFFFFu}, {4831838208ull, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    // 0xFFFFFFFF itself and 4.5 GiB are stored alike, so a stored maximum cannot be turned back
    // into an exact size. One byte less is still exact.
    EXPECT_EQ(q_size_field(c.size), c.stored) << c.size;
    for (uint8_t type : {QR_FILE, QR_TRANSFER}) {
      QueueRecord r;
      r.size_type = q_size_type(type, 0);
      if (type == QR_FILE) {
        r.file.size = c.size;
        r.file.path = "/big";
      } else {
        r.transfer.size = c.size;
        r.transfer.name = "big";
      }
      Bytes b;
      ASSERT_TRUE(q_record_encode(r, &b));
      // Where the size field starts: in a queue file after flags, date, time and mtime (4 + 2 + 2
      // + 4), in a transfer file after flags and digest (4 + 16).
      size_t at = type == QR_FILE ? 12 : 20;
      ASSERT_GT(b.size(), at + 4);
      EXPECT_EQ(le_get32(b.data() + at), c.stored) << c.size << " type " << int(type);
    }
  }
}

// One index entry takes 28 bytes. Decoding and encoding are checked against fixed bytes because
// the file outlives the run that wrote it. The offset 0x1C, or 28, is that of the second entry.
TEST(QStoreRecord, IndexEntryIsPinnedToItsBytes) {
  const Bytes raw = {0x1C, 0, 0, 0, 0x11, 0x10, 0, 0, 0x2A, 0, 0, 0, 0x03, 0, 0x01, 0,
                     0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0, 0x09, 0, 0, 0};
  QueueIndexRecord e{};
  qidx_decode(raw.data(), &e);
  EXPECT_EQ(e.self_offset, 28u);
  EXPECT_EQ(e.flags, 0x1011u);
  EXPECT_EQ(e.number, 42u);
  EXPECT_EQ(e.files, 3);
  EXPECT_EQ(e.acked, 1);
  EXPECT_EQ(e.sent_time, 0x40302010u);
  EXPECT_EQ(e.deadline, 0u);
  EXPECT_EQ(e.node_id, 9u);
  Bytes out(QIDX_RECORD_SIZE);
  qidx_encode(e, out.data());
  EXPECT_EQ(out, raw);
}

// Appending changes two places: the new record goes to the end, and the header of the previous one
// is rewritten to point at it. last carries the position from one call to the next.
TEST(QStoreChain, AppendLinksThePreviousRecord) {
  QueueEnv env;
  std::string p = env.path("1.tq");
  FileHandle* f = fio_open(p.c_str(), "c+bCs");
  ASSERT_NE(f, nullptr);
  QueueRecord last;
  // The value for "no previous record"; without it the first append would take last for a real
  // record and link from it.
  last.self_offset = 0xFFFFFFFFu;
  QueueRecord rec;
  rec.size_type = q_size_type(QR_RECIPIENT, 0);
  rec.recipient.address = "a@b";
  ASSERT_EQ(q_append_encoded(&last, f, rec), 0);
  EXPECT_EQ(last.self_offset, 0u);
  EXPECT_EQ(last.next_offset, 0u);
  // read_file opens the file separately, so bytes still held in the handle's buffer would not be
  // seen.
  fio_flush(f);
  Bytes one = read_file(p);
  // Ten header bytes and a payload of 8: four leading bytes and "a@b" with its NUL.
  ASSERT_EQ(one.size(), 10u + 8u);
  EXPECT_EQ(Bytes(one.begin(), one.begin() + 10), header(0, 0, QR_RECIPIENT, 8));

  rec.recipient.address = "c@d";
  ASSERT_EQ(q_append_encoded(&last, f, rec), 0);
  EXPECT_EQ(last.self_offset, 18u);
  fio_close(f);
  Bytes two = read_file(p);
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 10), header(18, 0, QR_RECIPIENT, 8));
  // The second record starts at 18, right behind the first, and a next offset of 0 marks it as the
  // last.
  EXPECT_EQ(Bytes(two.begin() + 18, two.begin() + 28), header(0, 18, QR_RECIPIENT, 8));

  f = fio_open(p.c_str(), "rbCs");
  QueueRecord* tail = nullptr;
  QueueRecord* head = q_read_chain(f, &tail);
  fio_close(f);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next, tail);
  EXPECT_EQ(tail->recipient.address, "c@d");
  q_free_chain(head);
}

TEST(QStoreChain, AppendFollowsGapsAndRefusesOversizedPayloads) {
  QueueEnv env;
  std::string p = env.path("2.rq");
  FileHandle* f = fio_open(p.c_str(), "c+bCs");
  ASSERT_NE(f, nullptr);
  QueueRecord last;
  last.self_offset = 0xFFFFFFFFu;
  // This call writes only the header, for a payload of 4 bytes; the caller must supply exactly
  // those bytes itself.
  ASSERT_EQ(q_append_record(&last, f, QR_PLACEHOLDER, 4), 0);
  const uint8_t four[4] = {1, 2, 3, 4};
  fio_write(four, 1, 4, f);
  // Sent data lies behind the record; the next record starts after it.
  const uint8_t data[100] = {};
  fio_write(data, 1, sizeof data, f);
  // One byte over the limit does not fit the 12-bit length. The refusal must leave nothing in the
  // file, which the next offset confirms.
  EXPECT_EQ(q_append_record(&last, f, QR_FILE, Q_PAYLOAD_MAX + 1), -1);
  QueueRecord rec;
  rec.size_type = q_size_type(QR_FILE, 0);
  rec.file.path = "/x";
  ASSERT_EQ(q_append_encoded(&last, f, rec), 0);
  // 10 header bytes, 4 of payload and 100 of data make 114. Records are found through their next
  // offsets, so any amount of data may lie between them.
  EXPECT_EQ(last.self_offset, 114u);
  fio_close(f);
  f = fio_open(p.c_str(), "rbCs");
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->next_offset, 114u);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->file.path, "/x");
  q_free_chain(head);
}

// Each case has a chain that is broken in one way. Reading must stop at the first link that does
// not lead past the current record and inside the file, and keep the records read up to there.
// Records here are 12 bytes long, so a next offset of 5 points into the record itself, while 12 in
// the record at 12 would loop for ever.
TEST(QStoreChain, DamagedChainsEnd) {
  struct Case {
    const char* what;
    Bytes file;
    size_t records;
  } cases[] = {
      {"next points to itself", cat({header(12, 0, QR_RECIPIENT, 2), {'a', 0}, header(12, 12, QR_RECIPIENT, 2), {'b', 0}}), 2},
      {"next points backwards", cat({header(12, 0, QR_RECIPIENT, 2), {'a', 0}, header(2, 12, QR_RECIPIENT, 2), {'b', 0}}), 2},
      {"next inside the record", cat({header(5, 0, QR_RECIPIENT, 2), {'a', 0}, Bytes(20, 0)}), 1},
      {"payload beyond the end", cat({header(0, 0, QR_FILE, 4000), Bytes(40, 0)}), 0},
      {"next beyond the end", cat({header(1000, 0, QR_RECIPIENT, 2), {'a', 0}}), 1},
      {"torn header", Bytes{1, 2, 3}, 0},
      {"empty file", Bytes{}, 0},
  };
  QueueEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = env.path("d.tq");
    write_file(p, c.file);
    FileHandle* f = fio_open(p.c_str(), "rbCs");
    ASSERT_NE(f, nullptr);
    QueueRecord* head = q_read_chain(f);
    fio_close(f);
    size_t n = 0;
    for (QueueRecord* r = head; r; r = r->next) ++n;
    EXPECT_EQ(n, c.records);
    q_free_chain(head);
  }
}

// A tracking record is updated where it lies, with another record directly behind it. That works
// as long as the payload keeps its length: new flags and counts do, but a longer name would run
// over the header of the segment map that follows.
TEST(QStoreChain, RewriteInPlaceKeepsTheChain) {
  QueueEnv env;
  std::string p = env.path("3.rq");
  FileHandle* f = fio_open(p.c_str(), "c+bCs");
  QueueRecord last;
  last.self_offset = 0xFFFFFFFFu;
  QueueRecord t;
  t.size_type = q_size_type(QR_TRANSFER, 0);
  t.transfer.segment_count = 3;
  t.transfer.name = "x.zip";
  t.transfer.segment_status = {1, 0, 0};
  ASSERT_EQ(q_append_encoded(&last, f, t), 0);
  QueueRecord m;
  m.size_type = q_size_type(QR_SEGMENT_MAP, 0);
  m.map.status = {0, 0, 0};
  ASSERT_EQ(q_append_encoded(&last, f, m), 0);
  fio_close(f);
  f = fio_open(p.c_str(), "+bCs");
  QueueRecord* head = q_read_chain(f);
  ASSERT_NE(head, nullptr);
  head->transfer.flags |= QF_RESEND;
  head->transfer.send_count = 4;
  ASSERT_EQ(q_write_record(head, f), 0);
  // A name that would not fit in place is refused.
  head->transfer.name = "a-much-longer-name.zip";
  EXPECT_EQ(q_write_record(head, f), -1);
  q_free_chain(head);
  fio_close(f);
  f = fio_open(p.c_str(), "rbCs");
  head = q_read_chain(f);
  fio_close(f);
  ASSERT_NE(head, nullptr);
  // Exactly this flag, and the old name: the refused write must not have changed a part of the
  // record.
  EXPECT_EQ(head->transfer.flags, QF_RESEND);
  EXPECT_EQ(head->transfer.send_count, 4);
  EXPECT_EQ(head->transfer.name, "x.zip");
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(q_record_type(*head->next), QR_SEGMENT_MAP);
  q_free_chain(head);
}

// Names are hexadecimal, and a .tq or an .rq alone is enough to keep a number in use. The search
// starts at ffffffff, which is taken, wraps past 0 and finds 1 taken, so it gives 2; then 3 is
// taken and it gives 4.
TEST(QStoreNumber, SkipsZeroAndNumbersInUse) {
  QueueEnv env;
  g_cfg.next_queue_number = 0xFFFFFFFFu;
  write_file(env.path("ffffffff.tq"), {});
  write_file(env.path("1.rq"), {});
  write_file(env.path("3.tq"), {});
  EXPECT_EQ(q_new_number(), 2u);
  EXPECT_EQ(q_new_number(), 4u);
  EXPECT_EQ(g_cfg.next_queue_number, 5u);
}

// The directory is read once per cycle: a queue file that came since the
// last cycle keeps its number from being given out again.
TEST(QStoreNumber, EachCycleSeesTheFilesOnDisk) {
  QueueEnv env;
  g_cfg.next_queue_number = 1;
  EXPECT_EQ(q_new_number(), 1u);
  write_file(env.path("2.rq"), {});
  write_file(env.path("4.tq"), {});
  // Ends the cycle, so the next request reads the directory again and sees 2.rq and 4.tq.
  q_shutdown();
  EXPECT_EQ(q_new_number(), 3u);
  EXPECT_EQ(q_new_number(), 5u);
  for (uint32_t n = 6; n < 2000; ++n) write_file(q_file_path(n, "rq"), {});
  q_shutdown();
  // The counter stands at 6 and the files up to 1999 (7cf) are all there, so a long run of used
  // numbers has to be passed in one call.
  EXPECT_EQ(q_new_number(), 2000u);
}

// Recovery clears what an interrupted run left. Queued files are removed only if flagged as
// temporary: QF_DELETE means delete after sending, and nothing shows that kept.txt was sent.
// Tracking files stay, since receipts may still come for them.
TEST(QStoreRecover, DropsTransferQueuesAndTemporaryFiles) {
  QueueEnv env;
  std::string tmp = env.path("temp.txt");
  std::string kept = env.path("kept.txt");
  write_file(tmp, {1});
  write_file(kept, {1});
  std::string listed = env.path("listed.tmp");
  write_file(listed, {1});
  {
    std::ofstream o(env.path("rescan.q"));
    o << listed << "\n";
  }
  FileHandle* f = fio_open(env.path("a.tq").c_str(), "c+bCs");
  QueueRecord last;
  last.self_offset = 0xFFFFFFFFu;
  QueueRecord r;
  r.size_type = q_size_type(QR_FILE, 0);
  r.file.path = tmp;
  r.file.flags = QF_TEMPORARY;
  q_append_encoded(&last, f, r);
  r.file.path = kept;
  r.file.flags = QF_DELETE;
  q_append_encoded(&last, f, r);
  fio_close(f);
  write_file(env.path("1f.rq"), {});
  write_file(env.path("7.rq"), {});
  g_cfg.next_queue_number = 3;
  q_recover();
  EXPECT_FALSE(exists(env.path("a.tq")));
  EXPECT_FALSE(exists(tmp));
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(listed));
  EXPECT_FALSE(exists(env.path("rescan.q")));
  EXPECT_TRUE(exists(env.path("1f.rq")));
  // The highest number on disk is 1f, so the counter is raised from 3 to 0x20. New queues then
  // cannot collide with old tracking files.
  EXPECT_EQ(g_cfg.next_queue_number, 0x20u);
  EXPECT_EQ(q_new_number(), 0x20u);
}

// rescan.q names one whole path a line. A line that lost its end (longer
// than any path, split by a NUL, cut short at the end of the file) is not
// a path we wrote: no piece of it is deleted, and the buffer holds.
TEST(QStoreRecover, RescanListDeletesOnlyWholeLines) {
  QueueEnv env;
  std::string whole = env.path("whole.tmp");
  std::string tail = env.path("tail.tmp");
  std::string after_nul = env.path("after-nul.tmp");
  std::string unended = env.path("unended.tmp");
  for (const std::string& p : {whole, tail, after_nul, unended}) write_file(p, {1});
  {
    std::ofstream o(env.path("rescan.q"), std::ios::binary);
    // The line is 5000 characters long. Repeated slashes count as one in a path, so if a reader
    // broke the line at its buffer size, the rest could still name tail.tmp and delete it.
    o << std::string(5000 - tail.size(), '/') << tail << "\n";  // only its tail is a path
    o << "junk" << '\0' << after_nul << "\n";
    // A carriage return before the newline is not part of the path; this line is complete and its
    // file must go.
    o << whole << "\r\n";
    o << unended;
  }
  q_recover();
  EXPECT_FALSE(exists(whole));
  EXPECT_TRUE(exists(tail));
  EXPECT_TRUE(exists(after_nul));
  EXPECT_TRUE(exists(unended));
  EXPECT_FALSE(exists(env.path("rescan.q")));
}

// ------------------------------------------------------------- queue list

std::vector<QueueNode*> list_nodes() {
  std::vector<QueueNode*> v;
  for (QueueNode* q = g_queue_list; q; q = q->next) v.push_back(q);
  return v;
}

// Checks order and back links together. Equal neighbours are allowed, so the comparison is "not
// greater", and the head must have no predecessor.
void expect_sorted_and_linked() {
  std::vector<QueueNode*> v = list_nodes();
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    EXPECT_LE(q_node_compare(v[i], v[i + 1]), 0) << "at " << i;
    EXPECT_EQ(v[i + 1]->prev, v[i]);
  }
  if (!v.empty()) {
    EXPECT_EQ(v[0]->prev, nullptr);
  }
}

// Nine queues for five nodes are inserted in mixed order, and the list is checked after every
// single insert. The order comes from the nodes and not from the queue numbers, so all queues of
// one node end up side by side.
TEST(QStoreList, SameNodeQueuesStayAdjacentInAnyOrder) {
  QueueEnv env;
  NodeRecord* a = env.add_node("2:5020/1", LINK_FTP, 1);
  NodeRecord* b = env.add_node("2:5020/2", LINK_BINKP, 2);
  NodeRecord* c = env.add_node("2:5020/3", LINK_FTP, 3);
  NodeRecord* m1 = env.add_node("2:5020/4", LINK_MAIL, 4);
  NodeRecord* m2 = env.add_node("2:5020/5", LINK_MAIL, 5);
  static_cast<MailLink*>(m1->send_link)->account_mask = 2;
  static_cast<MailLink*>(m2->send_link)->account_mask = 2;
  NodeRecord* order[] = {c, a, m1, b, a, m2, c, b, a};
  uint32_t n = 1;
  for (NodeRecord* node : order) {
    QueueNode* q = q_node_new();
    q->number = n++;
    q->node = node;
    q_list_insert(q);
    expect_sorted_and_linked();
  }
  std::vector<QueueNode*> v = list_nodes();
  ASSERT_EQ(v.size(), 9u);
  // e-mail (kind 2) first, then FTP by table position, then binkp.
  std::vector<NodeRecord*> got;
  for (QueueNode* q : v) got.push_back(q->node);
  // The two e-mail nodes compare equal, so either may come first; the test does not fix which.
  EXPECT_TRUE(got[0] == m1 || got[0] == m2);
  EXPECT_TRUE(got[1] == m1 || got[1] == m2);
  EXPECT_EQ(got[2], a);
  EXPECT_EQ(got[3], a);
  EXPECT_EQ(got[4], a);
  EXPECT_EQ(got[5], c);
  EXPECT_EQ(got[6], c);
  EXPECT_EQ(got[7], b);
  EXPECT_EQ(got[8], b);
  // Equal e-mail nodes share one account: they compare equal.
  EXPECT_EQ(q_node_compare(v[0], v[1]), 0);
}

// The flags are set on the node being inserted, by comparing it with the neighbours it gets. A
// node is placed in front of its equals, so it receives QN_EQUAL_NEXT and not QN_EQUAL_PREV.
TEST(QStoreList, MarksEqualNeighboursWhenInserted) {
  QueueEnv env;
  NodeRecord* a = env.add_node("1:1/1", LINK_FTP, 1);
  NodeRecord* b = env.add_node("1:1/2", LINK_FTP, 2);
  auto ins = [](NodeRecord* n) {
    QueueNode* q = q_node_new();
    q->node = n;
    return q_list_insert(q);
  };
  QueueNode* q1 = ins(b);
  EXPECT_EQ(q1->flags & (QN_EQUAL_NEXT | QN_EQUAL_PREV), 0);
  QueueNode* q2 = ins(b);  // becomes the head, equal to its successor
  EXPECT_EQ(g_queue_list, q2);
  EXPECT_EQ(q2->flags & (QN_EQUAL_NEXT | QN_EQUAL_PREV), QN_EQUAL_NEXT);
  QueueNode* q3 = ins(a);
  EXPECT_EQ(g_queue_list, q3);
  EXPECT_EQ(q3->flags & (QN_EQUAL_NEXT | QN_EQUAL_PREV), 0);
  QueueNode* q4 = ins(b);  // in front of the run of equal ones
  EXPECT_EQ(q4->prev, q3);
  EXPECT_EQ(q4->flags & (QN_EQUAL_NEXT | QN_EQUAL_PREV), QN_EQUAL_NEXT);
  // At the end of the list: nothing equal next to it.
  NodeRecord* c = g_cfg.nodes + 2;
  *c = NodeRecord{};
  // The third slot is filled by hand and must be counted, so that it belongs to the table. It
  // comes after both others, and its queues go to the end of the list.
  ++g_cfg.node_count;
  c->link_kinds = LINK_FTP;
  QueueNode* q5 = ins(c);
  QueueNode* q6 = ins(c);
  EXPECT_EQ(q5->next, nullptr);
  // Checked after q6 was put in front of it: the older neighbour is not marked again, so these
  // flags tell only what was true when a node was inserted.
  EXPECT_EQ(q5->flags & (QN_EQUAL_NEXT | QN_EQUAL_PREV), 0);
  EXPECT_EQ(q6->next, q5);
  EXPECT_EQ(q6->flags & (QN_EQUAL_NEXT | QN_EQUAL_PREV), QN_EQUAL_NEXT);
}

// Four threads insert 200 queues each without any lock of their own, so q_list_insert has to
// serialise them. A lost update would show as fewer than 800 nodes, a torn one as a wrong order or
// back link.
TEST(QStoreList, ConcurrentInsertsKeepTheOrder) {
  QueueEnv env;
  std::vector<NodeRecord*> nodes;
  for (int i = 0; i < 6; ++i) {
    char a[32];
    std::snprintf(a, sizeof a, "2:50/%d", i + 1);
    nodes.push_back(env.add_node(a, uint8_t(i % 2 ? LINK_BINKP : LINK_FTP), uint32_t(i + 1)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &nodes]() {
      for (int i = 0; i < 200; ++i) {
        QueueNode* q = q_node_new();
        q->number = uint32_t(t * 1000 + i);
        // Each thread walks through all six nodes from a different start, so the threads keep
        // inserting at the same places in the list.
        q->node = nodes[size_t((i * 7 + t) % 6)];
        q_list_insert(q);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(list_nodes().size(), 800u);
  expect_sorted_and_linked();
}

// Asking twice for an address gives the same queue, so files for one node gather in one .tq. Once
// a session has taken that queue, new files must not join it, and the next call opens another with
// a new number.
TEST(QStoreForAddr, SameNodeSameQueueUnlessTaken) {
  QueueEnv env;
  NodeRecord* n = env.add_node("2:5020/100", LINK_FTP, 7);
  FtnAddr a = addr_parse("2:5020/100");
  QueueNode* q1 = q_node_for_addr(&a, 0);
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(q1->node, n);
  EXPECT_EQ(q1->flags & (QN_IN_TQ | QN_NODE_TABLE), QN_IN_TQ | QN_NODE_TABLE);
  EXPECT_EQ(q_node_for_addr(&a, 0), q1);
  // A receipt queue is another queue.
  QueueNode* r = q_node_for_addr(&a, QN_OPT_RECEIPT);
  ASSERT_NE(r, q1);
  EXPECT_EQ(r->flags & 0x848, 0x848);
  q1->flags |= QN_TAKEN;
  QueueNode* q2 = q_node_for_addr(&a, 0);
  ASSERT_NE(q2, nullptr);
  EXPECT_NE(q2, q1);
  EXPECT_NE(q2->number, q1->number);
  EXPECT_EQ(q2->node, n);
}

// An address outside the node table gets a node record of its own with no links and id 0. Bundle
// sequence and weekday are copied from the configuration into the packed fields, here 5 and 3.
TEST(QStoreForAddr, UnlistedAddressGetsAZeroedTemporaryNode) {
  QueueEnv env;
  env.add_node("2:5020/1", LINK_FTP, 1);
  g_cfg.bundle_seq = 5;
  g_cfg.bundle_wday = 3;
  FtnAddr a = addr_parse("2:5020/999");
  QueueNode* q = q_node_for_addr(&a, 0);
  ASSERT_NE(q, nullptr);
  NodeRecord* t = q->node;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(q->flags & QN_NODE_TABLE, 0);
  EXPECT_EQ(cfg_node_send_kind(*t), LINK_NONE);
  EXPECT_EQ(t->send_link, nullptr);
  EXPECT_EQ(t->fetch_link, nullptr);
  EXPECT_EQ(t->node_id, 0u);
  EXPECT_EQ(t->flags, NODE_TEMPORARY);
  ASSERT_EQ(t->aka_count, 1);
  EXPECT_EQ(addr_cmp(t->akas[0], a), 0);
  EXPECT_NE(t->lock, nullptr);
  EXPECT_EQ(t->packet_format >> NODE_BUNDLE_SEQ_SHIFT, 5);
  EXPECT_EQ(t->state & NODE_BUNDLE_WDAY_MASK, 3);
  // The second call finds the same temporary destination's queue.
  EXPECT_EQ(q_node_for_addr(&a, 0), q);
  // Without an address: a fresh node that is not listed.
  QueueNode* u = q_node_for_addr(nullptr, 0);
  ASSERT_NE(u, nullptr);
  for (QueueNode* x = g_queue_list; x; x = x->next) EXPECT_NE(x, u);
  // Not in the list, so q_shutdown would not reach it and the test frees it itself.
  q_node_free(u);
}

// Many destinations queued in turn, as a scan does: each address finds its
// own queue again (not only the last one asked for), the list stays in
// order, and a list changed behind the queue functions' back is still
// searched as it stands.
TEST(QStoreForAddr, ManyDestinationsEachFindTheirQueue) {
  QueueEnv env;
  NodeRecord* listed = env.add_node("2:5020/1", LINK_BINKP, 1);
  FtnAddr la = addr_parse("2:5020/1");
  std::vector<FtnAddr> addrs;
  // The running node number makes all 300 addresses different, while three net numbers mix up
  // their order.
  for (int i = 0; i < 300; ++i) addrs.push_back(FtnAddr{0, 2, uint16_t(5021 + i % 3), uint16_t(1 + i), 0});
  std::vector<QueueNode*> first;
  for (const FtnAddr& a : addrs) first.push_back(q_node_for_addr(&a, 0));
  QueueNode* lq = q_node_for_addr(&la, 0);
  ASSERT_NE(lq, nullptr);
  EXPECT_EQ(lq->node, listed);
  expect_sorted_and_linked();
  EXPECT_EQ(list_nodes().size(), addrs.size() + 1);
  // Asks in reverse order, so the queue wanted is never the one found by the call before.
  for (size_t i = addrs.size(); i-- > 0;) {
    ASSERT_NE(first[i], nullptr);
    EXPECT_EQ(q_node_for_addr(&addrs[i], 0), first[i]) << i;
  }
  EXPECT_EQ(q_node_for_addr(&la, 0), lq);
  // The head taken off by hand, as a caller that drains the list does: the
  // next search no longer sees it, and its address gets a queue anew.
  QueueNode* gone = g_queue_list;
  g_queue_list = gone->next;
  g_queue_list->prev = nullptr;
  // Finds which address the removed head belonged to. The assertion below rules out the listed
  // node's queue, which is not in this vector.
  size_t at = size_t(std::find(first.begin(), first.end(), gone) - first.begin());
  ASSERT_LT(at, first.size());
  QueueNode* again = q_node_for_addr(&addrs[at], 0);
  EXPECT_NE(again, gone);
  EXPECT_EQ(q_node_for_addr(&addrs[(at + 1) % addrs.size()], 0), first[(at + 1) % addrs.size()]);
  expect_sorted_and_linked();
  // The node was unlinked by hand, so nothing else will release it. Its temporary destination goes
  // first, because it is reached through the queue node.
  q_temp_node_free(gone->node);
  q_node_free(gone);
}

// ------------------------------------------------------------------ index

void write_index(const std::string& path, const std::vector<QueueIndexRecord>& entries) {
  Bytes b;
  for (size_t i = 0; i < entries.size(); ++i) {
    QueueIndexRecord e = entries[i];
    // The offset an entry stores must agree with its place in the file, so it is derived from the
    // position and a caller need not set it.
    e.self_offset = uint32_t(i * QIDX_RECORD_SIZE);
    uint8_t raw[QIDX_RECORD_SIZE];
    qidx_encode(e, raw);
    b.insert(b.end(), raw, raw + QIDX_RECORD_SIZE);
  }
  write_file(path, b);
}

std::vector<QueueIndexRecord> read_index(const std::string& path) {
  Bytes b = read_file(path);
  std::vector<QueueIndexRecord> v;
  // Stops at an incomplete entry at the end, so the size checks count whole entries only.
  for (size_t at = 0; at + QIDX_RECORD_SIZE <= b.size(); at += QIDX_RECORD_SIZE) {
    QueueIndexRecord e{};
    qidx_decode(b.data() + at, &e);
    v.push_back(e);
  }
  return v;
}

QueueIndexRecord entry(uint32_t number, uint32_t flags, int16_t files, int16_t acked, uint32_t deadline,
                       uint32_t node_id) {
  QueueIndexRecord e{};
  e.number = number;
  e.flags = flags;
  e.files = files;
  e.acked = acked;
  e.deadline = deadline;
  e.node_id = node_id;
  return e;
}

// An .rq with a tracked file of three segments, its segment map and a
// queued file.
void write_rq(const std::string& path, uint32_t map_node) {
  FileHandle* f = fio_open(path.c_str(), "c+bCs");
  QueueRecord last;
  last.self_offset = 0xFFFFFFFFu;
  QueueRecord t;
  t.size_type = q_size_type(QR_TRANSFER, 0);
  t.transfer.flags = QF_SENT;
  t.transfer.segment_count = 3;
  t.transfer.name = "f.zip";
  // 1 is a segment sent, 3 one sent and acknowledged. Only the middle segment is settled, so a
  // resend should ask for the first and the last.
  t.transfer.segment_status = {1, 3, 1};
  q_append_encoded(&last, f, t);
  QueueRecord m;
  m.size_type = q_size_type(QR_SEGMENT_MAP, 0);
  m.map.node_id = map_node;
  m.map.status = {1, 3, 1};
  q_append_encoded(&last, f, m);
  QueueRecord qf;
  qf.size_type = q_size_type(QR_FILE, 0);
  qf.file.path = "/x";
  q_append_encoded(&last, f, qf);
  fio_close(f);
}

// Each queue gets an entry in memory, but queue.idx holds only those whose node wants receipts, as
// the others have nothing to wait for. Writing an entry that is not in the file succeeds without
// doing anything.
TEST(QStoreIndex, AddWritesOnlyForReceiptNodes) {
  QueueEnv env;
  NodeRecord* plain = env.add_node("1:1/1", LINK_FTP, 11);
  NodeRecord* rcpt = env.add_node("1:1/2", LINK_FTP, 12);
  rcpt->link_kinds |= NODE_LINK_RECEIPTS;
  QueueNode* q1 = q_node_new();
  q1->number = 5;
  q1->node = plain;
  QueueIndexRecord* e1 = qidx_add(q1);
  ASSERT_NE(e1, nullptr);
  EXPECT_TRUE(q1->flags & QN_INDEXED);
  QueueNode* q2 = q_node_new();
  q2->number = 6;
  q2->node = rcpt;
  QueueIndexRecord* e2 = qidx_add(q2);
  e2->files = 2;
  EXPECT_EQ(qidx_write(e2), 0);
  EXPECT_EQ(qidx_write(e1), 0);  // not in the file: nothing to rewrite
  std::vector<QueueIndexRecord> v = read_index(env.path("queue.idx"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].number, 6u);
  EXPECT_EQ(v[0].node_id, 12u);
  EXPECT_EQ(v[0].files, 2);
  // Both nodes are put in the list so that the environment's q_shutdown reaches them.
  q_list_insert(q1);
  q_list_insert(q2);
}

// One index covers the ways an entry can go at startup. Only two come back as queues: 0x11, which
// was not waiting, and 0x13, which is overdue and whose node asks for resending. Entries that lead
// nowhere are flagged as finished but stay in the file, so eight are still there; dropping them is
// left to qidx_compact.
TEST(QStoreIndex, ReloadDispositions) {
  QueueEnv env;
  NodeRecord* resend = env.add_node("1:1/1", LINK_MAIL, 21);
  resend->flags |= NODE_RESEND_OVERDUE;
  env.add_node("1:1/2", LINK_MAIL, 22);
  // An hour on either side of now, so the time the test takes cannot change which entries are due.
  uint32_t past = uint32_t(time(nullptr)) - 3600;
  uint32_t future = uint32_t(time(nullptr)) + 3600;
  write_index(env.path("queue.idx"), {
                                         entry(0, 0, 0, 0, 0, 0),                     // dead
                                         entry(0x10, QI_WAITING, 2, 2, past, 21),     // all acknowledged: skipped
                                         entry(0x11, 0, 1, 0, 0, 22),                 // not waiting: reloaded
                                         entry(0x12, QI_WAITING, 1, 0, future, 21),   // waiting, not due: skipped
                                         entry(0x13, QI_WAITING, 3, 1, past, 21),     // overdue, node resends
                                         entry(0x14, QI_WAITING, 3, 1, past, 22),     // overdue, node does not
                                         entry(0x15, 0, 1, 0, 0, 99),                 // no such node
                                         entry(0x16, 0, 1, 0, 0, 22),                 // .rq missing
                                     });
  // 0x16 is left out on purpose: its entry must be given up because there is no tracking file.
  for (uint32_t n : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x15u}) write_rq(q_file_path(n, "rq"), 21);
  qidx_reload();
  std::vector<uint32_t> listed;
  for (QueueNode* q = g_queue_list; q; q = q->next) {
    listed.push_back(q->number);
    EXPECT_TRUE(q->flags & QN_SENDABLE);
    EXPECT_TRUE(q->flags & QN_INDEXED);
    EXPECT_FALSE(q->flags & QN_IN_TQ);
    ASSERT_NE(q->index, nullptr);
    EXPECT_EQ(q->index->node, q->node);
  }
  // The order of the list does not matter here, so the numbers are sorted before comparing.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<uint32_t>{0x11, 0x13}));
  std::vector<QueueIndexRecord> v = read_index(env.path("queue.idx"));
  ASSERT_EQ(v.size(), 8u);
  EXPECT_TRUE(v[0].flags & QI_FINISHED);
  EXPECT_EQ(v[1].flags, QI_WAITING);
  EXPECT_EQ(v[4].flags & (QI_RESENDING | QI_WAITING), QI_RESENDING | QI_WAITING);
  // The old deadline is cleared; a value still in the past would make the queue overdue again at
  // once.
  EXPECT_EQ(v[4].deadline, 0u);
  EXPECT_TRUE(v[5].flags & QI_WAIT_DROPPED);
  EXPECT_FALSE(exists(q_file_path(0x14, "rq")));
  EXPECT_TRUE(v[6].flags & QI_FINISHED);
  EXPECT_TRUE(v[7].flags & QI_FINISHED);
  // The resent queue's records: resend asked, unacknowledged segments marked.
  FileHandle* f = fio_open(q_file_path(0x13, "rq").c_str(), "rbCs");
  QueueRecord* head = q_read_chain(f);
  fio_close(f);
  ASSERT_NE(head, nullptr);
  EXPECT_TRUE(head->transfer.flags & QF_RESEND);
  ASSERT_NE(head->next, nullptr);
  // The acknowledged middle segment keeps its 3, while the other two gain the resend bit beside
  // the sent bit they had.
  EXPECT_EQ(head->next->map.status, (Bytes{1 | SEG_RESEND, 3, 1 | SEG_RESEND}));
  ASSERT_NE(head->next->next, nullptr);
  EXPECT_TRUE(head->next->next->file.flags & QF_RESEND);
  q_free_chain(head);
}

// The index entry has node id 0, so it names no destination. The segment map in the .rq names node
// 31, and a temporary node is built with that node's link, receipt settings and send selection. It
// is a separate record: the node from the table is not used itself.
TEST(QStoreIndex, ReloadRebuildsATemporaryDestinationFromTheMaps) {
  QueueEnv env;
  NodeRecord* m = env.add_node("1:1/1", LINK_MAIL, 31);
  m->link_kinds |= NODE_LINK_RECEIPTS;
  m->receipt_hours = 12;
  m->flags |= NODE_SELECTED_SEND;
  std::strcpy(static_cast<MailLink*>(m->send_link)->address, "peer@example.org");
  write_index(env.path("queue.idx"), {entry(0x40, 0, 1, 0, 0, 0)});
  write_rq(q_file_path(0x40, "rq"), 31);
  qidx_reload();
  ASSERT_NE(g_queue_list, nullptr);
  NodeRecord* t = g_queue_list->node;
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t, m);
  EXPECT_TRUE(t->flags & NODE_TEMPORARY);
  EXPECT_TRUE(t->flags & NODE_SELECTED_SEND);
  EXPECT_EQ(cfg_node_send_kind(*t), LINK_MAIL);
  EXPECT_TRUE(t->link_kinds & NODE_LINK_RECEIPTS);
  EXPECT_EQ(t->receipt_hours, 12);
  ASSERT_NE(t->send_link, nullptr);
  EXPECT_STREQ(static_cast<MailLink*>(t->send_link)->address, "peer@example.org");
}

// Six entries go in and two come out, renumbered to offsets 0 and 28. 0x21 and 0x25 are both
// waiting past their deadline with files unacknowledged, but 0x25 is a kept copy and is dropped.
// The .rq of a dropped entry is deleted with it.
TEST(QStoreIndex, CompactDropsFinishedEntriesWithTheirFiles) {
  QueueEnv env;
  write_index(env.path("queue.idx"), {
                                         entry(0x20, QI_WAITING, 2, 2, 1, 1),         // all acknowledged
                                         entry(0x21, QI_WAITING, 2, 1, 1, 1),         // still waiting
                                         entry(0x22, QI_FINISHED, 1, 0, 0, 1),        // finished
                                         entry(0x23, QI_WAIT_DROPPED, 1, 0, 0, 1),    // dropped
                                         entry(0x24, QI_KEPT_NEW | QI_KEPT, 1, 0, 0, 0),  // kept copy, not sent
                                         entry(0x25, QI_WAITING | QI_KEPT, 1, 0, 1, 0),   // kept copy waiting
                                     });
  for (uint32_t n = 0x20; n <= 0x25; ++n) write_file(q_file_path(n, "rq"), {1});
  qidx_compact();
  std::vector<QueueIndexRecord> v = read_index(env.path("queue.idx"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].number, 0x21u);
  EXPECT_EQ(v[0].self_offset, 0u);
  EXPECT_EQ(v[1].number, 0x24u);
  EXPECT_EQ(v[1].self_offset, 28u);
  // QI_KEPT_NEW has been cleared: the copy survives this compaction, but no longer counts as new.
  EXPECT_EQ(v[1].flags, QI_KEPT);
  for (uint32_t n : {0x20u, 0x22u, 0x23u, 0x25u}) EXPECT_FALSE(exists(q_file_path(n, "rq"))) << n;
  EXPECT_TRUE(exists(q_file_path(0x21, "rq")));
  EXPECT_TRUE(exists(q_file_path(0x24, "rq")));
  EXPECT_FALSE(exists(env.path("queueidx.tmp")));
  // Without an index there is nothing to compact and no temporary is left.
  std::remove(env.path("queue.idx").c_str());
  qidx_compact();
  EXPECT_FALSE(exists(env.path("queueidx.tmp")));
  EXPECT_FALSE(exists(env.path("queue.idx")));
}

// Shutting down removes the .tq files of listed and temporary destinations alike, and the files
// named in rescan.q. The .rq stays, because receipts can arrive in a later run.
TEST(QStoreShutdown, DeletesTransferQueuesKeepsTrackingFiles) {
  QueueEnv env;
  NodeRecord* n = env.add_node("1:1/1", LINK_FTP, 1);
  FtnAddr a = addr_parse("1:1/1");
  QueueNode* q = q_node_for_addr(&a, 0);
  FtnAddr other = addr_parse("3:3/3");
  QueueNode* t = q_node_for_addr(&other, 0);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(t, nullptr);
  // Copied now because the shutdown empties the list and the queue nodes must not be read after
  // it.
  const uint32_t qn = q->number;
  const uint32_t tn = t->number;
  write_file(q_file_path(q->number, "tq"), {});
  write_file(q_file_path(q->number, "rq"), {});
  write_file(q_file_path(t->number, "tq"), {});
  std::string listed = env.path("gone.tmp");
  write_file(listed, {1});
  {
    std::ofstream o(env.path("rescan.q"));
    o << listed << "\n";
  }
  // A session still runs: shutdown waits for it.
  g_sessions_active = 1;
  // Plays the session that ends 50 ms later. The count is changed under the session lock, and
  // q_shutdown returns only once it has fallen to 0; otherwise this test would hang.
  std::thread end([]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    os_mutex_lock(&g_session_lock);
    g_sessions_active = 0;
    os_mutex_unlock(&g_session_lock);
  });
  q_shutdown();
  end.join();
  EXPECT_EQ(g_queue_list, nullptr);
  EXPECT_FALSE(exists(q_file_path(qn, "tq")));
  EXPECT_TRUE(exists(q_file_path(qn, "rq")));
  EXPECT_FALSE(exists(q_file_path(tn, "tq")));
  EXPECT_FALSE(exists(listed));
  EXPECT_FALSE(exists(env.path("rescan.q")));
  EXPECT_EQ(n->flags & NODE_TEMPORARY, 0);  // the table's node is left alone
}

}  // namespace
