// Manifests as they arrive from a peer, against a small fixed manifest
// store: the input is the manifest file as it lands. Its listed files then
// "arrive" (with the listed CRC, with a wrong one, twice, under an explicit
// id) and are checked against the store; the store is merged and purged
// as at the end of the pass. The store must stay readable entry by entry,
// with ids that fit an entry.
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

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_mft: %s\n", what);
  std::abort();
}

std::vector<ManifestEntry> entries(const char* name) {
  std::vector<ManifestEntry> out;
  FileHandle* f = fio_open((fuzz_fido().queue + name).c_str(), "rbCs");
  if (!f) return out;
  ManifestEntry e;
  while (mft_queue_read(f, &e) && out.size() < 100000) out.push_back(e);
  fio_close(f);
  return out;
}

// manifest.q of earlier sessions: one listed file still expected, one
// received already, one of another node.
void put_store() {
  FileHandle* f = fio_open((fuzz_fido().queue + "manifest.q").c_str(), "c+bCs");
  if (!f) std::abort();
  const struct {
    uint32_t node, crc, flags;
    const char* id;
  } kept[] = {{7, 0x1234ABCD, 0, "0000006000000001-t"},
              {7, 0x55555555, MFT_RECEIVED, "0000006000000002-t"},
              {8, 0x1234ABCD, 0, "0000006000000001-t"}};
  for (const auto& k : kept) {
    ManifestEntry e;
    e.node_id = k.node;
    e.crc = k.crc;
    e.flags = k.flags;
    e.expiry = 0x7FFFFFFF;
    e.id = k.id;
    if (mft_queue_write(f, &e) != 0) std::abort();
  }
  if (fio_close(f) != 0) std::abort();
}

uint32_t listed_crc(const std::string& id) {
  for (const ManifestEntry& e : entries("curmnfst.q"))
    if (e.id == id) return e.crc;
  return 0x1234ABCD;
}

void arrive(const std::string& name, uint32_t crc, const char* explicit_id) {
  ReceivedFile rf;
  std::memset(&rf, 0, sizeof rf);
  rf.node = fuzz_fido().dir_peer;
  std::snprintf(rf.name, sizeof rf.name, "%s", name.c_str());
  rf.crc = crc;
  md5_init(&rf.md5);
  md5_update(&rf.md5, name.data(), name.size());
  std::snprintf(rf.explicit_id, sizeof rf.explicit_id, "%s", explicit_id);
  mft_check_received(&rf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFido& e = fuzz_fido();
  put_store();
  std::string path = e.in + "in.mft";
  if (!fuzz_write_file(path, data, size)) return 0;
  mft_parse_file(path.c_str(), e.dir_peer->node_id);
  std::vector<MftName> names(g_mft_names.begin(),
                             g_mft_names.begin() + std::min<size_t>(g_mft_names.size(), 8));
  for (const MftName& n : names) {
    uint32_t crc = listed_crc(n.id);
    arrive(n.name, crc, "");
    arrive(n.name, crc, "");      // again: a duplicate
    arrive(n.name, crc + 1, "");  // a damaged copy
    arrive(n.name, crc, n.id.c_str());
  }
  arrive("unlisted.bin", 0x1234ABCD, "0000006000000001-t");
  mft_merge_current();
  if (g_mft_names_made || !g_mft_names.empty()) fail("the name table outlived the merge");
  if (!entries("curmnfst.q").empty()) fail("current entries left after the merge");
  for (const ManifestEntry& m : entries("manifest.q"))
    if (m.id.empty() || m.id.size() > MFT_ID_MAX) fail("an entry id that does not fit");
  mft_purge();
  fuzz_fido_end();
  return 0;
}
