// Receipts as they arrive from peers, against a small fixed state of what
// we sent: queue.idx entries and the .rq records of their files (single
// and segmented files, a shared encoding with the segment maps of two
// peers, an already acknowledged file). The input is a receipt file as it
// lands in the inbound, and then each of its lines applied as a receipt
// line of any dialect (as the mail decoder applies Ftn-, ALLFIX_ and
// Trans- lines found in mail). The first byte picks the sender.
//
// Whatever the lines say, the sending side's files must stay sound: every
// .rq keeps its records, no entry counts more acknowledged files than it
// has, and segment states hold only their three bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/fio.h"
#include "fido/rcpt.h"
#include "fuzz/fuzz_fido_env.h"

namespace {

struct Sent {
  uint32_t number;
  uint32_t node_id;  // 0: a shared encoding
  uint32_t file_id;
  uint16_t segments;
  uint32_t file_flags;
  uint32_t idx_flags;
  int16_t acked;
};

const Sent kSent[] = {
    {0x60, 7, 0x00000001, 1, QF_SENT, QI_WAITING, 0},
    {0x61, 7, 0x00000002, 3, QF_SENT, QI_WAITING, 0},
    {0x62, 0, 0x00000003, 2, QF_SENT, QI_WAITING | QI_SHARED, 0},
    {0x63, 8, 0xDEADBEEF, 1, QF_SENT, QI_WAITING, 0},
    {0x64, 8, 0x00000005, 4, QF_SENT | QF_ACKED, QI_WAITING, 1},
};

void fail(const char* what, uint32_t number) {
  std::fprintf(stderr, "fuzz_rcpt: %s (queue %x)\n", what, unsigned(number));
  std::abort();
}

void append(FileHandle* f, QueueRecord* tail, const QueueRecord& rec) {
  if (q_append_encoded(tail, f, rec) != 0) std::abort();
}

// The sending side's files, written once; their bytes are put back before
// every input.
FuzzFiles make_state() {
  FuzzFido& e = fuzz_fido();
  fuzz_empty_dir(e.queue);
  FileHandle* idx = qidx_open();
  if (!idx) std::abort();
  uint32_t at = 0;
  for (const Sent& s : kSent) {
    FileHandle* f = fio_open(q_file_path(s.number, "rq").c_str(), "c+bCs");
    if (!f) std::abort();
    QueueRecord tail;
    tail.self_offset = 0xFFFFFFFFu;
    QueueRecord rec;
    rec.size_type = q_size_type(QR_TRANSFER, 0);
    rec.transfer.flags = s.file_flags;
    rec.transfer.file_id = s.file_id;
    rec.transfer.crc = 0x11223344;
    rec.transfer.size = 300;
    rec.transfer.name = "file.bin";
    rec.transfer.segment_count = s.segments;
    rec.transfer.segment_size = 100;
    if (s.segments >= 2)
      rec.transfer.segment_status.assign(s.segments,
                                         (s.file_flags & QF_ACKED) ? SEG_SENT | SEG_ACKED : SEG_SENT);
    append(f, &tail, rec);
    if (s.node_id == 0) {
      for (uint32_t id : {7u, 8u}) {
        QueueRecord map;
        map.size_type = q_size_type(QR_SEGMENT_MAP, 0);
        map.map.node_id = id;
        map.map.flags = SM_RECEIPTS;
        map.map.status.assign(s.segments, SEG_SENT);
        append(f, &tail, map);
      }
    }
    if (fio_close(f) != 0) std::abort();
    QueueIndexRecord ie;
    ie.self_offset = at;
    ie.flags = s.idx_flags;
    ie.number = s.number;
    ie.files = 1;
    ie.acked = s.acked;
    ie.sent_time = 1000;
    ie.deadline = 0x7FFFFFFF;
    ie.node_id = s.node_id;
    uint8_t b[QIDX_RECORD_SIZE];
    qidx_encode(ie, b);
    if (fio_write(b, 1, sizeof b, idx) != sizeof b) std::abort();
    at += QIDX_RECORD_SIZE;
  }
  if (fio_close(idx) != 0) std::abort();
  return fuzz_snapshot_dir(e.queue);
}

void put_state() {
  static const FuzzFiles state = make_state();
  fuzz_empty_dir(fuzz_fido().queue);
  fuzz_put_files(state);
}

void check_state() {
  FileHandle* idx = qidx_open();
  if (!idx) fail("queue.idx is gone", 0);
  uint8_t b[QIDX_RECORD_SIZE];
  size_t entries = 0;
  while (fio_read(b, 1, sizeof b, idx) == sizeof b) {
    QueueIndexRecord ie;
    qidx_decode(b, &ie);
    ++entries;
    FileHandle* f = fio_open(q_file_path(ie.number, "rq").c_str(), "rbCs");
    if (!f) fail("an .rq is gone", ie.number);
    size_t records = 0, transfers = 0;
    QueueRecord* head = q_read_chain(f);
    fio_close(f);
    for (QueueRecord* r = head; r; r = r->next) {
      ++records;
      if (q_record_type(*r) == QR_TRANSFER) {
        ++transfers;
        for (uint8_t st : r->transfer.segment_status)
          if (st & ~(SEG_SENT | SEG_ACKED | SEG_RESEND)) fail("a segment state beyond its bits", ie.number);
      }
      if (q_record_type(*r) == QR_SEGMENT_MAP)
        for (uint8_t st : r->map.status)
          if (st & ~(SEG_SENT | SEG_ACKED | SEG_RESEND))
            fail("a segment map state beyond its bits", ie.number);
    }
    q_free_chain(head);
    const Sent* sent = nullptr;
    for (const Sent& s : kSent)
      if (s.number == ie.number) sent = &s;
    if (!sent) fail("an entry that was never written", ie.number);
    if (records != (sent->node_id == 0 ? 3u : 1u)) fail("an .rq lost or gained records", ie.number);
    if (ie.acked < 0 || size_t(ie.acked) > transfers) fail("more files acknowledged than sent", ie.number);
    if (ie.files != 1) fail("the count of sent files changed", ie.number);
  }
  fio_close(idx);
  if (entries != sizeof kSent / sizeof kSent[0]) fail("queue.idx lost or gained entries", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  NodeRecord* sender = (data[0] & 1) ? e.mail_peer : e.dir_peer;
  put_state();
  std::string path = e.in + "receipt.rpt";
  if (!fuzz_write_file(path, data + 1, size - 1)) return 0;
  rcpt_read_file(path.c_str(), sender);
  check_state();
  // Each line alone, as the mail decoder hands them over.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t start = 0;
  for (int n = 0; n < 64 && start < text.size(); ++n) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    line.resize(std::strlen(line.c_str()));
    if (line.size() > 511) line.resize(511);
    rcpt_apply_line(line.data(), sender);
  }
  check_state();
  fuzz_fido_end();
  return 0;
}
