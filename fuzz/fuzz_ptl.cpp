// A partial-file record as it may lie in the queue directory (left by an
// earlier run, cut by a crash, damaged): the input is the record of the
// transfer id "0000006000000001-t", stored under its CRC name or, when the
// first byte is odd, as the second record of a CRC collision ("r      1",
// beside a record of another id under the CRC name). The ageing reads it,
// two segments of the id arrive (which may complete and join the file),
// and the sender cancels it: after the cancel no record of the id is left.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/crc32.h"
#include "core/md5.h"
#include "fido/inb.h"
#include "fido/ptl.h"
#include "fuzz/fuzz_fido_env.h"

namespace {

constexpr char kId[] = "0000006000000001-t";

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_ptl: %s\n", what);
  std::abort();
}

std::string crc_name() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", util_crc32_update(kId, std::strlen(kId), 0xFFFFFFFFu));
  return buf;
}

// A record of another id under the CRC name, so that ptl_find looks on at
// the r-names.
void put_other_record(const std::string& path) {
  PartialRecord other;
  other.id = "another id";
  other.node_id = 7;
  other.total = 2;
  other.bitmap.assign(2, 0);
  FileHandle* f = fio_open(path.c_str(), "c+bCs");
  if (!f) std::abort();
  ptl_write(&other, f);
  fio_close(f);
}

void segment(uint32_t no, uint32_t count, const char* text) {
  FuzzFido& e = fuzz_fido();
  ReceivedFile rf;
  std::memset(&rf, 0, sizeof rf);
  rf.node = e.dir_peer;
  std::snprintf(rf.name, sizeof rf.name, "joined.bin");
  std::snprintf(rf.manifest_id, sizeof rf.manifest_id, "%s", kId);
  std::snprintf(rf.path, sizeof rf.path, "%sseg%u", e.work.c_str(), unsigned(no));
  if (!fuzz_write_file(rf.path, text)) std::abort();
  rf.segment_no = no;
  rf.segment_count = count;
  md5_init(&rf.md5);
  ptl_store_segment(&rf, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& e = fuzz_fido();
  const std::string first = e.queue + crc_name() + ".ptl";
  std::string at = first;
  if (data[0] & 1) {
    put_other_record(first);
    at = e.queue + "r      1.ptl";
  }
  if (!fuzz_write_file(at, data + 1, size - 1)) return 0;
  // A segment file of the record, as a stored segment leaves it.
  std::string name = at.substr(e.queue.size(), at.size() - e.queue.size() - 4);
  fuzz_write_file(e.queue + name + ".0", std::string("first half "));
  ptl_age();
  segment(2, 2, "second half\n");
  segment(1, 2, "first half ");
  ptl_drop(kId);
  if (ptl_find(kId, nullptr, nullptr) == 1) fail("a cancelled transfer left its record");
  fuzz_fido_end();
  return 0;
}
