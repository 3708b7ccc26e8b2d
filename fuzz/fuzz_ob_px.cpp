// The px files from hostile bytes: the first byte picks the file (bit 0:
// the attach file, else the mail file) and whether this is the first scan
// of the run (bit 1: in-use bits cleared); the rest is the file. The scan,
// the in-use bits of the node's session and the marks must stay inside
// the file and change bytes in place only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fido/ob_px.h"
#include "fuzz/fuzz_ob_queue.h"

namespace {

void scan_and_serve() {
  ob_px_scan();
  ob_px_flag_set(&obfuzz::g_node);
  ob_px_flag_clear(&obfuzz::g_node);
  ob_px_list_free(&obfuzz::g_node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool attach = data[0] & 1;
  g_ob_px_first_scan = (data[0] & 2) != 0;
  obfuzz::setup("");
  std::string other = obfuzz::g_dir + (attach ? "pxobmail.dat" : "pxattach.dat");
  ::unlink(other.c_str());
  obfuzz::run(attach ? "pxattach.dat" : "pxobmail.dat", data + 1, size - 1, scan_and_serve);
  return 0;
}
