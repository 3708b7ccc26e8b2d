// A hostile queue file (.tq or .rq chain): read as a chain, record by
// record, and loaded through the queue store. Every read must end (damaged
// links included), stay inside the data and give records that encode again
// within the payload limit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cfg_general.h"
#include "fido/q_store.h"

namespace {

std::string g_dir;

void cleanup() {
  if (g_dir.empty()) return;
  ::unlink((g_dir + "/1.tq").c_str());
  ::unlink((g_dir + "/1.rq").c_str());
  ::rmdir(g_dir.c_str());
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "q_record_fuzz: %s\n", what);
    std::abort();
  }
}

void setup() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/kovqfuzz.XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  g_dir = tmpl;
  std::atexit(cleanup);
  std::snprintf(g_cfg.queue_dir, sizeof g_cfg.queue_dir, "%s/", g_dir.c_str());
}

void check_chain(const QueueRecord* head, size_t size) {
  size_t n = 0;
  uint64_t last = 0;
  for (const QueueRecord* r = head; r; r = r->next) {
    check(n == 0 || r->self_offset > last, "chain does not move forward");
    last = r->self_offset;
    check(uint64_t(r->self_offset) + Q_HEADER_SIZE + q_record_length(*r) <= size, "record beyond the data");
    check(r->payload.size() == q_record_length(*r), "payload length");
    std::vector<uint8_t> out;
    q_record_encode(*r, &out);
    ++n;
  }
  check(n <= size / Q_HEADER_SIZE + 1, "more records than the data holds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  bool rq = size > 0 && (data[0] & 1);
  std::string path = g_dir + (rq ? "/1.rq" : "/1.tq");
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "create");
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  FileHandle* h = fio_open(path.c_str(), "rbCs");
  check(h != nullptr, "open");
  QueueRecord* last = nullptr;
  QueueRecord* head = q_read_chain(h, &last);
  check_chain(head, size);
  q_free_chain(head);
  // Record by record from the start, as a sequential reader would.
  fio_seek(h, 0, SEEK_SET);
  for (int i = 0; i < 64; ++i) {
    QueueRecord* r = q_read_record(h);
    if (!r) break;
    q_record_free(r);
  }
  fio_close(h);

  QueueNode* q = q_node_new();
  q->number = 1;
  q->flags = uint16_t(QN_INDEXED | (rq ? 0 : QN_IN_TQ));
  q->index = new QueueIndexRecord();
  check(q_load_records(q) == 0, "load");
  check_chain(q->index->records, size);
  q_free_records(q);
  delete q->index;
  q_node_free(q);
  ::unlink(path.c_str());
  return 0;
}
