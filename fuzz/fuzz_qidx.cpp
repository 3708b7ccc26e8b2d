// queue.idx as it may lie in the queue directory (left by an earlier run,
// cut by a crash, damaged): the input is the index, beside a fixed set of
// .rq files (a configured node's, a temporary e-mail destination's with its
// MailDestination record, a shared encoding's with only segment maps). The
// outbound scan's reload runs over it, then the compaction and the end of
// the cycle. The compacted index must be whole entries, each at the offset
// it names.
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
#include "fuzz/fuzz_fido_env.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_qidx: %s\n", what);
  std::abort();
}

void append(FileHandle* f, QueueRecord* tail, const QueueRecord& rec) {
  if (q_append_encoded(tail, f, rec) != 0) std::abort();
}

QueueRecord transfer(uint32_t file_id, uint16_t segments) {
  QueueRecord rec;
  rec.size_type = q_size_type(QR_TRANSFER, 0);
  rec.transfer.flags = QF_SENT;
  rec.transfer.file_id = file_id;
  rec.transfer.size = 300;
  rec.transfer.name = "file.bin";
  rec.transfer.segment_count = segments;
  rec.transfer.segment_size = 150;
  if (segments >= 2) rec.transfer.segment_status.assign(segments, SEG_SENT);
  return rec;
}

QueueRecord segment_map(uint32_t node_id) {
  QueueRecord map;
  map.size_type = q_size_type(QR_SEGMENT_MAP, 0);
  map.map.node_id = node_id;
  map.map.flags = SM_RECEIPTS | SM_RESEND;
  map.map.status.assign(2, SEG_SENT);
  return map;
}

FuzzFiles make_rq_files() {
  FuzzFido& e = fuzz_fido();
  fuzz_empty_dir(e.queue);
  auto write = [](uint32_t number, const std::vector<QueueRecord>& recs) {
    FileHandle* f = fio_open(q_file_path(number, "rq").c_str(), "c+bCs");
    if (!f) std::abort();
    QueueRecord tail;
    tail.self_offset = 0xFFFFFFFFu;
    for (const QueueRecord& r : recs) append(f, &tail, r);
    if (fio_close(f) != 0) std::abort();
  };
  write(0x60, {transfer(1, 1), transfer(2, 2)});
  QueueRecord dest;
  dest.size_type = q_size_type(QR_MAIL_DEST, 0);
  std::snprintf(dest.dest.name, sizeof dest.dest.name, "Peer");
  std::snprintf(dest.dest.link.address, sizeof dest.dest.link.address, "peer@kov.test");
  dest.dest.link.account_mask = 1;
  write(0x61, {dest, transfer(3, 1)});
  write(0x62, {transfer(4, 2), segment_map(7), segment_map(8)});
  write(0x63, {transfer(5, 1)});
  return fuzz_snapshot_dir(e.queue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFido& e = fuzz_fido();
  static const FuzzFiles rq_files = make_rq_files();
  fuzz_put_files(rq_files);
  const std::string idx = e.queue + "queue.idx";
  if (!fuzz_write_file(idx, data, size)) return 0;
  e.mail_peer->flags |= 0x08;  // resend what stays unacknowledged
  qidx_reload();
  size_t listed = 0;
  for (QueueNode* q = g_queue_list; q; q = q->next) {
    if (++listed > size / QIDX_RECORD_SIZE + 1) fail("more queues than index entries");
    if (!q->index || !q->node) fail("a reloaded queue without its entry or destination");
  }
  q_shutdown_compact();
  const std::string out = fuzz_read_file(idx);
  if (out.size() % QIDX_RECORD_SIZE != 0) fail("the compacted index holds a torn entry");
  for (size_t off = 0; off < out.size(); off += QIDX_RECORD_SIZE) {
    QueueIndexRecord ie;
    qidx_decode(reinterpret_cast<const uint8_t*>(out.data() + off), &ie);
    if (ie.self_offset != off) fail("a compacted entry names another offset");
  }
  fuzz_fido_end();
  return 0;
}
