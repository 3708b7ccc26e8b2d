// Feeds arbitrary bytes to the character-set loader as codepage.dat, loads
// the first sets by index and by both names with every table, and
// translates a text through what loaded.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/cfg_general.h"
#include "core/lang.h"
#include "mailxport/cpage.h"

namespace {

// One scratch directory per process, removed at exit (the name is never
// destroyed, so the exit handler can still use it).
const std::string& dir() {
  static const std::string* d = [] {
    char tmpl[] = "/tmp/fuzz_cpage.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    auto* r = new std::string(tmpl);
    std::atexit([] { std::filesystem::remove_all(dir()); });
    return r;
  }();
  return *d;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_cpage: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_cfg_dir = dir();
  g_lang_data_dir = nullptr;
  int fd = open((dir() + "/codepage.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += size_t(n);
  }
  close(fd);
  Charset a{}, b{};
  char text[256];
  for (int i = 0; i < 256; ++i) text[i] = char(i);
  const unsigned all = CPAGE_TO_UNICODE | CPAGE_REVERSE;
  for (unsigned index = 0; index < 3; ++index) {
    if (cpage_load(all, nullptr, index, &a) == 1) {
      check(a.page_count > 0 && a.pages != nullptr && a.to_unicode != nullptr, "loaded set without tables");
      check(a.first_name[sizeof a.first_name - 1] == '\0', "name without its end");
      std::string first = a.first_name, second = a.second_name;
      if (cpage_load(CPAGE_FIRST_NAME | all, first.c_str(), 0, &b) == 1) cpage_translate(text, sizeof text, &a, &b);
      if (cpage_load(CPAGE_SECOND_NAME | all, second.c_str(), 0, &b) == 1) cpage_translate(text, sizeof text, &b, &a);
    } else {
      check(a.page_count == 0, "refused set left loaded");
    }
  }
  cpage_free(&a);
  cpage_free(&b);
  return 0;
}
