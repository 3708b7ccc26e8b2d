// News batches as the import reads them from a spool: the first byte picks
// the form (bit 0: SOUP's binary lengths, else "#! rnews" lines), the rest
// is the batch. Every article handed out is a piece of the batch, and the
// articles and the keep file together never hold more than the batch did:
// a hostile length can neither make the reader invent bytes nor read past
// the end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fio.h"
#include "fuzz/fuzz_scratch.h"
#include "services/news_import.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz_news_batch: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = fuzz_scratch_dir("fuzz_news_batch");
  if (size < 1) return 0;
  std::string batch(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string path = dir + "/batch", art = dir + "/article";
  if (!fuzz_write_file(path, batch)) return 0;
  NewsBatchReader r;
  r.in = fio_open(path.c_str(), "rb");
  if (r.in == nullptr) return 0;
  r.file_size = long(batch.size());
  r.binary = (data[0] & 1) != 0;
  NewsKeep keep;
  keep.dir = dir + "/";
  size_t total = 0;
  for (;;) {
    FileHandle* a = fio_open(art.c_str(), "c+b");
    if (a == nullptr) break;
    long len = 0;
    int got = news_batch_read(&r, a, &len, &keep);
    fio_close(a);
    if (got != 1) break;
    std::string text = fuzz_read_file(art);
    if (long(text.size()) != len) fail("article size differs from its length");
    if (batch.find(text) == std::string::npos) fail("article not taken from the batch");
    total += text.size();
  }
  fio_close(r.in);
  news_keep_close(&keep);
  std::string kept = keep.path.empty() ? std::string() : fuzz_read_file(keep.path);
  if (!keep.path.empty()) std::remove(keep.path.c_str());
  if (total + kept.size() > batch.size()) fail("more bytes out than in");
  return 0;
}
