// filqueue.apx from hostile bytes: the scan must stay inside the file and its
// records, and the marks it leaves must change bytes in place only.
#include <cstddef>
#include <cstdint>

#include "fido/ob_apx.h"
#include "fuzz/fuzz_ob_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  obfuzz::run("filqueue.apx", data, size, ob_apx_import);
  return 0;
}
