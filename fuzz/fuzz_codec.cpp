// The attachment decoders on hostile input. The first byte picks the
// encoding (and whether a custom table and an ALLFIX intro are used), the
// second the size of the base64 helper's output buffer; the rest is the
// encoded text. The part decoder reads it from a file; the base64 helper
// decodes it into a heap buffer of exactly the given size, so that the
// address sanitizer sees any byte written past its bound. What a decoder
// writes can never be more than its input could carry.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "mailxport/codec.h"

namespace {

// The input lives in a memory file: rewriting a disk file for every run
// would make the file system, not the decoder, set the pace.
int g_mem_fd = -1;
std::string g_in;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "codec_fuzz: %s\n", what);
    std::abort();
  }
}

bool setup() {
  g_mem_fd = memfd_create("codec_fuzz", 0);
  if (g_mem_fd < 0) return false;
  g_in = "/proc/self/fd/" + std::to_string(g_mem_fd);
  return true;
}

const uint8_t kEncodings[8] = {
    MENC_BASE64, MENC_UUE, MENC_XXE, MENC_B86, MENC_B85, MENC_DETECT, MENC_UUE | MENC_UUE_BLANK_ENDS, 7};
const char kCustom[] = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjihgfedcba9876543210+-";

void fuzz_part(uint8_t sel, const uint8_t* data, size_t size) {
  if (::ftruncate(g_mem_fd, 0) != 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(g_mem_fd, data + done, size - done, off_t(done));
    if (n <= 0) return;
    done += size_t(n);
  }
  FileHandle* in = fio_open(g_in.c_str(), "rb");
  FileHandle* out = (sel & 0x10) ? nullptr : fio_open("/dev/null", "wb");
  if (in == nullptr) {
    if (out != nullptr) fio_close(out);
    return;
  }
  char line_buf[CODEC_LINE_BUF];
  std::snprintf(line_buf, sizeof line_buf, "%s",
                (sel & 0x20) ? "ALLFIX_FILE_PART_BEGIN: 1/1" : "begin 644 f");
  ReceivedFile rf{};
  int r = codec_decode_part(line_buf, in, out, kEncodings[sel & 7], &rf, nullptr,
                            (sel & 0x08) ? kCustom : nullptr);
  check(r == 0 || r == 1, "result out of range");
  check(std::memchr(line_buf, '\0', sizeof line_buf) != nullptr, "line buffer left unterminated");
  fio_close(in);
  if (out != nullptr) {
    // Four bytes for five base-85 digits at best.
    check(size_t(fio_tell(out)) <= size * 4 / 5 + 4, "more out than in");
    fio_close(out);
  }
}

void fuzz_b64(size_t bound, const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char* buf = static_cast<char*>(std::malloc(bound == 0 ? 1 : bound));
  if (buf == nullptr) return;
  const char* in = text.c_str();
  char* out = buf;
  int r = codec_b64_decode(&in, &out, buf + bound);
  check(r == 0 || r == 1, "base64 result out of range");
  check(in >= text.c_str() && in <= text.c_str() + text.size(), "input pointer out of range");
  check(out >= buf && (bound == 0 ? out == buf : out < buf + bound), "output pointer out of range");
  if (bound > 0) check(*out == '\0', "output not terminated");
  // And back: the encoder must refuse a buffer one byte too small.
  size_t n = size_t(out - buf);
  size_t need = codec_b64_encoded_len(n) + 1;
  char* enc = static_cast<char*>(std::malloc(need));
  if (enc != nullptr) {
    check(codec_b64_encode(buf, n, enc, need - 1) == -1, "encoder ignored its bound");
    check(codec_b64_encode(buf, n, enc, need) == long(need - 1), "encoder length");
    std::free(enc);
  }
  std::free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size < 2) return 0;
  uint8_t sel = data[0];
  size_t bound = data[1];
  fuzz_part(sel, data + 2, size - 2);
  fuzz_b64(bound, data + 2, size - 2);
  return 0;
}
