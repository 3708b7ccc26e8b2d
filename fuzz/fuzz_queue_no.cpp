// queue.no as it may lie in the queue directory (written by an earlier run
// or by kovconf, cut by a crash, damaged): the input is the file, loaded
// with a general.kov that kovconf built once. Only whole fields are taken;
// the next queue number drawn after the load is never 0 and never one in
// use; what is saved loads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cfg_general.h"
#include "core/le.h"
#include "fido/q_store.h"
#include "fuzz/fuzz_scratch.h"
#include "tools/kovconf/conf.h"

namespace {

struct Env {
  std::string cfg, queue;
};

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_queue_no: %s\n", what);
  std::abort();
}

const Env& env() {
  static Env e = [] {
    Env r;
    std::string root = fuzz_scratch_dir("fuzz_queue_no", FUZZ_SCRATCH_DIR_MAX);
    r.cfg = fuzz_subdir(root, "cfg");
    r.queue = fuzz_subdir(root, "q");
    std::string text = "[general]\nakas = [\"2:5020/1\"]\n";
    for (const char* d : {"temp_dir", "netmail_dir", "inbound_dir", "queue_dir", "work_dir"}) {
      std::string path = d == std::string("queue_dir") ? r.queue : fuzz_subdir(root, d);
      text += std::string(d) + " = \"" + path + "\"\n";
    }
    std::string err;
    if (conf_build_text(text, r.cfg, &err) != 0) {
      std::fprintf(stderr, "fuzz_queue_no: %s\n", err.c_str());
      std::abort();
    }
    // One queue file in use: its number is never drawn.
    fuzz_write_file(r.queue + "5.rq", std::string());
    return r;
  }();
  return e;
}

void load(const Env& e) {
  std::string err;
  if (cfg_load_dir(e.cfg.c_str(), nullptr, &err, CFG_LOAD_GENERAL_ONLY) != CFG_OK) fail(err.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Env& e = env();
  if (!fuzz_write_file(e.queue + "queue.no", data, size)) return 0;
  load(e);
  if (size >= 4 && g_cfg.next_queue_number != le_get32(data)) fail("the queue number was not taken");
  if (size >= 5 && g_cfg.bundle_seq != data[4]) fail("the bundle sequence was not taken");
  if (size >= 6 && g_cfg.bundle_wday != (data[5] & 0x07)) fail("the bundle weekday was not taken");
  uint32_t n = q_new_number();
  if (n == 0 || n == 5) fail("a queue number of 0 or in use");
  const uint32_t next = g_cfg.next_queue_number;
  const uint8_t seq = g_cfg.bundle_seq, wday = g_cfg.bundle_wday;
  cfg_queue_no_save();
  cfg_general_free();
  load(e);
  if (g_cfg.next_queue_number != next || g_cfg.bundle_seq != seq || g_cfg.bundle_wday != wday)
    fail("what was saved does not load back");
  cfg_general_free();
  return 0;
}
