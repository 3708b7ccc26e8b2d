// Hostile binkp input: the frame reader and the argument parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sessions/bink_sess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BinkReader r;
  size_t off = 0;
  while (off < size) {
    bool complete = false;
    size_t used = bink_reader_feed(&r, data + off, size - off, &complete);
    off += used;
    if (complete && r.command && r.length > 0) {
      std::string text(reinterpret_cast<const char*>(r.body.data() + 1));
      BinkFileArgs a;
      for (int need = 2; need <= 4; ++need) bink_parse_file_args(text.c_str(), need, &a);
      // Unescaping gets a writable copy, so the escape call below still sees the text as received.
      std::string esc(text);
      bink_unescape_name(esc.data());
      char out[256];
      bink_escape_name(text.c_str(), out, sizeof out);
    }
    // A feed that takes nothing leaves off unchanged, so another pass would offer the same bytes
    // again; stopping here keeps the loop finite.
    if (used == 0) break;
  }
  return 0;
}
