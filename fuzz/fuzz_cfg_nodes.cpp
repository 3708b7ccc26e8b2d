// Feeds arbitrary bytes to the nodes.kov loader as the file of a scratch
// configuration directory, reads every node's pack settings, marks every
// loaded part changed, writes it all back and loads the result again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/cfg_general.h"
#include "core/cfg_nodes.h"
#include "fuzz/fuzz_scratch.h"

namespace {

std::string g_dir;

void remove_scratch() {
  if (g_dir.empty()) return;
  unlink((g_dir + "/nodes.kov").c_str());
  rmdir(g_dir.c_str());
}

const std::string& scratch_dir() {
  if (g_dir.empty()) {
    // Memory-backed when there is such a place: the write-back syncs.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz_cfg_nodes.XXXXXX" : "/tmp/fuzz_cfg_nodes.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_dir = tmpl;
    std::atexit(remove_scratch);
  }
  return g_dir;
}

// The general file agrees with the header, so that no question is asked.
int load(const std::string& dir, const uint8_t* data, size_t size) {
  g_cfg = GeneralConfig{};
  if (size >= NODES_HEADER_SIZE) {
    g_cfg.node_count = uint16_t(data[3] | data[4] << 8);
    g_cfg.stamp = uint32_t(data[5]) | uint32_t(data[6]) << 8 | uint32_t(data[7]) << 16 | uint32_t(data[8]) << 24;
  }
  return cfg_nodes_load_from(dir.c_str(), nullptr);
}

void release() {
  cfg_nodes_free();
  cfg_nodes_free_tables();
  g_cfg = GeneralConfig{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = scratch_dir();
  if (!fuzz_write_file(dir + "/nodes.kov", data, size)) std::abort();
  if (load(dir, data, size) == NODES_OK) {
    for (int i = 0; i < int(g_cfg.node_count); ++i) {
      (void)cfg_node_extra_access(i, 1);
      for (NodeIndexSlot& s : g_node_index[i].slots)
        if (s.flags & NODE_SLOT_LOADED) s.flags |= NODE_SLOT_CHANGED;
      g_cfg.nodes[i].state |= NODE_CHANGED;
      (void)cfg_node_extra_access(i, 0);
    }
    g_nodes_dirty = 1;
    (void)cfg_nodes_flush();
    release();
    (void)load(dir, data, size);
  }
  release();
  return 0;
}
