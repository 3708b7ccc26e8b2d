// The language source (lang/kov.txt) as a translator writes it: any text
// goes through the compiler; what compiles must decode into exactly the
// texts of the source, section by section and number by number.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/lang.h"
#include "fuzz/fuzz_scratch.h"

namespace {

struct Env {
  std::string src, dat;
};

const Env& env() {
  static Env e = [] {
    Env r;
    std::string root = fuzz_scratch_dir("fuzz_kovlang");
    r.src = root + "/kov.txt";
    r.dat = root + "/kov.dat";
    return r;
  }();
  return e;
}

void fail(const char* what, int section, uint32_t n) {
  std::fprintf(stderr, "fuzz_kovlang: %s (section %d, text %u)\n", what, section, unsigned(n));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Env& e = env();
  if (!fuzz_write_file(e.src, data, size)) return 0;
  LangSource src;
  std::string err;
  if (!lang_parse_source(e.src.c_str(), &src, &err)) {
    if (err.rfind(e.src + ":", 0) != 0) fail("an error that names no line", -1, 0);
    return 0;
  }
  std::string blobs[LANG_SECTIONS];
  for (int s = 0; s < LANG_SECTIONS; s++) blobs[s] = lang_section_blob(src.texts[s]);
  if (!fuzz_write_file(e.dat, lang_build_file(blobs))) return 0;
  for (int s = 0; s < LANG_SECTIONS; s++) {
    char* blob = nullptr;
    char** table = nullptr;
    uint32_t n = 0;
    if (lang_read_section(e.dat.c_str(), s, &blob, &table, &n) != LANG_OK)
      fail("a compiled section does not decode", s, 0);
    const std::vector<std::string>& want = src.texts[s];
    if (n != want.size()) fail("the number of texts changed", s, n);
    for (uint32_t i = 0; i < n; i++)
      if (want[i] != table[i]) fail("a text changed", s, i);
    lang_free_section(blob, table);
  }
  return 0;
}
