// Feeds arbitrary bytes to the kov.dat decoder as a language file and
// decodes every section of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "core/lang.h"

namespace {

// One scratch file per process, unlinked at once so that nothing is left
// behind however the run ends; the decoder opens it again by its
// /proc/self/fd name.
struct Scratch {
  int fd = -1;
  std::string path;
};

const Scratch& scratch() {
  static Scratch s = [] {
    Scratch r;
    char tmpl[] = "/tmp/fuzz_lang.XXXXXX";
    r.fd = mkstemp(tmpl);
    if (r.fd < 0) std::abort();
    unlink(tmpl);
    r.path = "/proc/self/fd/" + std::to_string(r.fd);
    return r;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& sc = scratch();
  if (ftruncate(sc.fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t w = pwrite(sc.fd, data + done, size - done, off_t(done));
    if (w <= 0) std::abort();
    done += size_t(w);
  }
  const char* path = sc.path.c_str();
  for (int s = 0; s < LANG_SECTIONS; s++) {
    char* blob = nullptr;
    char** table = nullptr;
    uint32_t n = 0;
    if (lang_read_section(path, s, &blob, &table, &n) == LANG_OK) {
      // Every entry is a text inside the blob.
      for (uint32_t i = 0; i < n; i++)
        if (table[i] < blob) std::abort();
    }
    lang_free_section(blob, table);
  }
  return 0;
}
