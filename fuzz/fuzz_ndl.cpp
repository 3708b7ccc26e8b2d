// Feeds arbitrary bytes to the nodelist lookup: the first byte picks the
// index kind (and so which files exist), the rest is cut into the files of
// that kind (each piece led by a 16-bit length), then a few addresses are
// looked up and the last piece is parsed as a nodelist line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "fido/ndl.h"
#include "fido/q_store.h"
#include "fuzz/fuzz_scratch.h"

namespace {

std::string g_dir;

// The files of each kind; the lists the indexes name are written under
// the names the fuzzer's indexes are most likely to reach.
const std::vector<std::vector<const char*>> kFiles = {
    {"nodelist.fdx", "nodelist.123", "fdnet.pvt", "fdpoint.pvt"},
    {"nodex.ndx", "nodex.dat", "nodex.dtp"},
    {"nodelist.fdx", "imnode.ctl", "imnet.pvt", "impoint.pvt", "nodelist.123"},
    {"nodelist.idx", "list"},
    {"nodeindx.sg", "nodelist.sg"},
    {"goldnode.gxn", "goldnode.gxa", "goldnode.gxl", "list"},
};
const char* const kAll[] = {"nodelist.fdx", "nodelist.123", "fdnet.pvt", "fdpoint.pvt", "nodex.ndx",
                            "nodex.dat",    "nodex.dtp",    "imnode.ctl", "imnet.pvt",  "impoint.pvt",
                            "nodelist.idx", "list",         "nodeindx.sg", "nodelist.sg", "goldnode.gxn",
                            "goldnode.gxa", "goldnode.gxl"};

void remove_scratch() {
  if (g_dir.empty()) return;
  for (const char* f : kAll) unlink((g_dir + f).c_str());
  rmdir(g_dir.c_str());
}

const std::string& dir() {
  if (g_dir.empty()) {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/ndl_fuzz.XXXXXX" : "/tmp/ndl_fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_dir = tmpl + "/";
    std::atexit(remove_scratch);
  }
  return g_dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& d = dir();
  for (const char* f : kAll) unlink((d + f).c_str());
  const std::vector<const char*>& files = kFiles[data[0] % kFiles.size()];
  size_t at = 1;
  std::string last;
  for (const char* f : files) {
    size_t len = 0;
    if (at + 2 <= size) {
      len = size_t(data[at]) | size_t(data[at + 1]) << 8;
      at += 2;
    }
    if (len > size - at) len = size - at;
    fuzz_write_file(d + f, data + at, len);
    last.assign(reinterpret_cast<const char*>(data + at), len);
    at += len;
  }
  std::snprintf(g_cfg.nodelist_dir, sizeof g_cfg.nodelist_dir, "%s", d.c_str());
  const FtnAddr probes[] = {{0, 2, 5020, 100, 0}, {0, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
  for (const FtnAddr& a : probes) q_temp_node_free(ndl_lookup(a));
  std::vector<char> line(last.begin(), last.end());
  line.push_back('\0');
  q_temp_node_free(ndl_parse_line(line.data(), "pw"));
  return 0;
}
