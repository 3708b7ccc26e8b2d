// Runs the configuration updater over arbitrary files of a version it
// converts: the first byte picks the version, a 16-bit length the part that
// is nodes.kov, the rest is gateway.kov, and general.kov is built from the
// same bytes behind a header of that version. Every step must end, with
// bounded memory, whatever the files hold.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/cfg_general.h"
#include "core/cipher.h"
#include "fuzz/fuzz_scratch.h"
#include "updater/upd_main.h"

namespace {

struct Version {
  uint16_t word;
  uint8_t beta;
  uint32_t record;  // GeneralConfig size of that version
};
const Version kVersions[] = {{0x0101, 0, 2215}, {0x0112, 0, 2215}, {0x0113, 0, 2295}, {0x0200, 0, 2977},
                             {0x0202, 0, 2977}, {0x0213, 0, 2977}, {0x0213, 2, 2977}, {0x0214, 0, 2977},
                             {0x0217, 0, 2977}};

std::string g_dir;

void remove_scratch() {
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

void enter_scratch() {
  if (g_dir.empty()) {
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz_upd.XXXXXX" : "/tmp/fuzz_upd.XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_dir = tmpl;
    std::atexit(remove_scratch);
    if (chdir(g_dir.c_str()) != 0) std::abort();
  }
  for (const auto& e : std::filesystem::directory_iterator(g_dir)) std::filesystem::remove(e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const Version& v = kVersions[data[0] % (sizeof kVersions / sizeof kVersions[0])];
  size_t nodes = size_t(data[1] | data[2] << 8);
  data += 3;
  size -= 3;
  if (nodes > size) nodes = size;
  enter_scratch();
  // general.kov: the record of the version, with the input's bytes in it
  // (its account count among them), scrambled as one; the input again
  // behind it for the accounts and tables.
  std::string rec(v.record, '\0');
  for (size_t i = 3; i < rec.size() && size; ++i) rec[i] = char(data[(i - 3) % size]);
  rec[0] = char(v.word & 0xFF);
  rec[1] = char(v.word >> 8);
  rec[2] = char(v.beta);
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  cipher_encrypt(&c, reinterpret_cast<uint8_t*>(rec.data()), rec.size());
  cipher_free(&c);
  std::string general = rec + std::string(reinterpret_cast<const char*>(data), size);
  if (!fuzz_write_file("general.kov", reinterpret_cast<const uint8_t*>(general.data()), general.size()) ||
      !fuzz_write_file("nodes.kov", data, nodes) || !fuzz_write_file("gateway.kov", data + nodes, size - nodes))
    std::abort();
  char name[] = "kovupdate";
  char* argv[] = {name, nullptr};
  (void)upd_main(1, argv);
  return 0;
}
