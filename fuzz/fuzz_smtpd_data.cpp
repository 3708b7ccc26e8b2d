// The end of SMTP message data on hostile input: cut into pieces at the
// places the first bytes choose, the data always ends at the same place,
// keeps the same bytes, and never ends at anything but CR LF "." CR LF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "services/smtpd.h"

namespace {
void append(void* ctx, const char* data, size_t n) { static_cast<std::string*>(ctx)->append(data, n); }

size_t run(const uint8_t* data, size_t size, size_t step, std::string* kept, bool* done) {
  SmtpdData d;
  size_t used = 0;
  while (used < size && !d.done) {
    size_t n = std::min(step, size - used);
    used += smtpd_data_feed(&d, reinterpret_cast<const char*>(data) + used, n, append, kept);
  }
  *done = d.done;
  if (d.size != kept->size()) __builtin_trap();
  return used;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 100000) return 0;
  size_t step = size_t(data[0] % 13) + 1;
  ++data;
  --size;
  std::string whole, pieces;
  bool done1 = false, done2 = false;
  size_t used1 = run(data, size, size ? size : 1, &whole, &done1);
  size_t used2 = run(data, size, step, &pieces, &done2);
  if (used1 != used2 || done1 != done2 || whole != pieces) __builtin_trap();
  // The end: the input up to there is the kept text followed by ".\r\n",
  // right after a CR LF or at the start.
  if (done1) {
    std::string in(reinterpret_cast<const char*>(data), used1);
    if (in.size() < 3 || in.compare(in.size() - 3, 3, ".\r\n") != 0) __builtin_trap();
    if (in.size() > 3 && in.compare(in.size() - 5, 2, "\r\n") != 0) __builtin_trap();
    if (whole != in.substr(0, in.size() - 3)) __builtin_trap();
  }
  return 0;
}
