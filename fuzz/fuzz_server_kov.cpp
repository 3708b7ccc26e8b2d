// server.kov as the configuration editor (or a damaged disk) leaves it:
// the input is the file. The server switches and the binkp listener's
// settings are read as resident start-up and the listener read them; their
// texts end inside their fields and the frame size the listener uses is
// one a session can work with. kovconf dumps the file; a dump that it
// gives builds again into a file whose records read the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfg_server.h"
#include "fuzz/fuzz_scratch.h"
#include "sessions/bink.h"
#include "sessions/bink_sess.h"
#include "tools/kovconf/conf.h"

namespace {

struct Env {
  std::string a, b;
};

const Env& env() {
  static const Env e = [] {
    Env r;
    std::string root = fuzz_scratch_dir("fuzz_server_kov");
    r.a = fuzz_subdir(root, "a");
    r.b = fuzz_subdir(root, "b");
    r.a.pop_back();
    r.b.pop_back();
    return r;
  }();
  return e;
}

void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_server_kov: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Both records as read, encoded again: what the readers make of a file.
std::vector<uint8_t> as_read(const std::string& bytes) {
  std::vector<uint8_t> raw(SERVER_KOV_SIZE, 0), out(SERVER_KOV_SIZE, 0);
  std::memcpy(raw.data(), bytes.data(), std::min(bytes.size(), raw.size()));
  ServerSwitches sw{};
  BinkServerConfig bc{};
  rec_decode(g_server_switches_table, raw.data(), &sw);
  rec_decode(g_bink_server_config_table, raw.data() + BINK_SERVER_CONFIG_OFFSET, &bc);
  rec_encode(g_server_switches_table, &sw, out.data());
  rec_encode(g_bink_server_config_table, &bc, out.data() + BINK_SERVER_CONFIG_OFFSET);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Env& e = env();
  const std::string file = e.a + "/server.kov";
  if (!fuzz_write_file(file, data, size)) return 0;

  ServerSwitches sw{};
  if (size >= SERVER_SWITCHES_SIZE) rec_decode(g_server_switches_table, data, &sw);
  BinkServerConfig bc{};
  bool have = bink_read_server_config(e.a.c_str(), &bc);
  if (have != (size >= SERVER_KOV_SIZE)) fail("the listener's settings read from a file too short or not");
  if (have) {
    if (strnlen(bc.domain, sizeof bc.domain) == sizeof bc.domain)
      fail("the domain does not end in its field");
    if (strnlen(bc.history_file, sizeof bc.history_file) == sizeof bc.history_file)
      fail("the history file does not end in its field");
    uint16_t frame = bink_clamp_frame_size(bc.frame_size);
    if (frame == 0 || frame > BINK_FRAME_MAX) fail("a frame size no session can use");
  }

  std::string dumped, err;
  if (conf_dump(e.a, "server.kov", &dumped, &err) != 0) return 0;
  fuzz_empty_dir(e.b);
  if (conf_build_text(dumped, e.b, &err) != 0) fail("a dump does not build", err + "\n" + dumped);
  const std::string built = fuzz_read_file(e.b + "/server.kov");
  if (built.size() != SERVER_KOV_SIZE) fail("the build has another size");
  if (as_read(built) != as_read(std::string(reinterpret_cast<const char*>(data), size)))
    fail("the build of the dump reads otherwise", dumped);
  return 0;
}
