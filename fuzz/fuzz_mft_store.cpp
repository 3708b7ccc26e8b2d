// The manifest store as it may lie on disk (left by earlier runs, cut by
// a crash, damaged): the input is manifest.q, or curmnfst.q when the first
// byte is odd. Entries are added, files checked against the store, and the
// store merged and purged as after a pass. Whatever the files held, an
// entry added now must be found once (adding it again adds nothing), and
// must still be in manifest.q after the merge and the purge (it expires in
// days).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fio.h"
#include "core/md5.h"
#include "fido/inb.h"
#include "fuzz/fuzz_fido_env.h"

namespace {

void fail(const char* what, const std::string& id) {
  std::fprintf(stderr, "fuzz_mft_store: %s (%s)\n", what, id.c_str());
  std::abort();
}

size_t count_of(const char* file, const ManifestEntry& want) {
  FileHandle* f = fio_open((fuzz_fido().queue + file).c_str(), "rbCs");
  if (!f) return 0;
  size_t n = 0, read = 0;
  ManifestEntry e;
  while (mft_queue_read(f, &e) && ++read < 100000)
    if (mft_entry_equal(e, want)) ++n;
  fio_close(f);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzFido& env = fuzz_fido();
  const char* file = (data[0] & 1) ? "curmnfst.q" : "manifest.q";
  if (!fuzz_write_file(env.queue + file, data + 1, size - 1)) return 0;

  std::vector<ManifestEntry> added;
  for (const char* id : {"0000006000000001-t", "0000006000000009-a much longer tag than most", ""}) {
    ManifestEntry e;
    e.node_id = 7;
    e.crc = 0x1234ABCD;
    e.id = id;
    if (e.id.empty()) e.id.assign(MFT_ID_MAX, 'x');
    bool known = count_of("manifest.q", e) + count_of("curmnfst.q", e) > 0;
    mft_queue_add(&e);
    size_t now = count_of("manifest.q", e) + count_of("curmnfst.q", e);
    if (now == 0) fail("an added entry is not in the store", e.id);
    mft_queue_add(&e);
    if (count_of("manifest.q", e) + count_of("curmnfst.q", e) != now)
      fail("adding an entry again added it", e.id);
    if (!known) added.push_back(e);
  }
  for (const ManifestEntry& e : added) {
    ReceivedFile rf;
    std::memset(&rf, 0, sizeof rf);
    rf.node = env.dir_peer;
    std::snprintf(rf.name, sizeof rf.name, "file.bin");
    std::snprintf(rf.explicit_id, sizeof rf.explicit_id, "%s", e.id.c_str());
    rf.crc = e.crc;
    md5_init(&rf.md5);
    mft_check_received(&rf);
  }
  mft_merge_current();
  mft_purge();
  for (const ManifestEntry& e : added)
    if (count_of("manifest.q", e) == 0) fail("the merge or the purge lost an entry", e.id);
  fuzz_fido_end();
  return 0;
}
