// Feeds arbitrary bytes to the route file loader as route.kov, then asks
// for holds and routes of a few addresses. The first byte picks the running
// event and whether domains are configured.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/addr.h"
#include "core/cfg_general.h"
#include "fido/route.h"
#include "fuzz/fuzz_scratch.h"

namespace {

std::string g_file;

void remove_scratch() {
  if (g_file.empty()) return;
  unlink(g_file.c_str());
  rmdir(g_file.substr(0, g_file.rfind('/')).c_str());
}

const std::string& scratch_file() {
  if (g_file.empty()) {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/route_fuzz.XXXXXX" : "/tmp/route_fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_file = tmpl + "/route.kov";
    std::atexit(remove_scratch);
  }
  return g_file;
}

DomainEntry g_domains[2] = {{2, "fidonet"}, {3, "othernet"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  const char letters[] = {0, 'A', 'b', char(0xFF)};
  route_set_current_event(letters[mode & 3]);
  g_cfg.domains = g_domains;
  g_cfg.domain_count = (mode & 4) != 0 ? 2 : 0;
  if (!fuzz_write_file(scratch_file(), data + 1, size - 1)) return 0;
  route_load_file(scratch_file().c_str());
  static const char* const probes[] = {"2:999/1", "2:999/1.5@fidonet", "3:1/2@othernet", "1:1/1", "0:0/0"};
  for (const char* p : probes) {
    FtnAddr a = addr_parse(p);
    FtnAddr t{};
    route_is_held(a);
    if (route_lookup(a, &t) && t.zone == 0 && t.net == 0 && t.node == 0) std::abort();
  }
  route_free();
  g_cfg.domains = nullptr;
  g_cfg.domain_count = 0;
  return 0;
}
