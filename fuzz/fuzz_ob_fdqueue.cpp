// filqueue.fd from hostile bytes: the scan must stay inside the file and its
// records, and the marks it leaves must change bytes in place only.
#include <cstddef>
#include <cstdint>

#include "fido/ob_fdqueue.h"
#include "fuzz/fuzz_ob_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obfuzz::run("filqueue.fd", data, size, ob_fdqueue_scan);
  return 0;
}
