// Archive detection and the member-header walk on hostile bytes. Input
// byte 0 chooses the header layout walked (modulo the type count); the rest
// is the file. Detection must agree between the byte and the handle forms
// and restore the handle's position; the walk must end (it only moves
// forward) and give names no longer than the limit; the name check must
// never pass an absolute or climbing name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fio.h"
#include "fido/arc.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "arc_sig_fuzz: %s\n", what);
    std::abort();
  }
}

struct WalkState {
  int names = 0;
};

int on_name(const char* name, void* arg) {
  auto* w = static_cast<WalkState*>(arg);
  ++w->names;
  size_t len = std::strlen(name);
  check(len <= ARC_NAME_MAX, "name longer than the limit");
  if (arc_member_name_safe(name)) {
    check(name[0] != '/' && name[0] != '\\', "absolute name passed");
    check(std::strcmp(name, "..") != 0 && std::strncmp(name, "../", 3) != 0 && std::strstr(name, "/../") == nullptr &&
              !(len >= 3 && std::strcmp(name + len - 3, "/..") == 0),
          "climbing name passed");
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int layout = data[0] % ARC_TYPE_COUNT;
  const uint8_t* body = data + 1;
  size_t len = size - 1;

  int by_bytes = arc_detect_bytes(body, len);
  check(by_bytes == ARC_RECEIPT || (by_bytes >= 0 && by_bytes < ARC_TYPE_COUNT), "type out of range");

  int fd = memfd_create("arc_sig_fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (len > 0 && write(fd, body, len) != ssize_t(len)) {
    close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  FileHandle* h = fio_open(path.c_str(), "rb");
  if (h != nullptr) {
    check(arc_detect(h) == by_bytes, "handle and bytes disagree");
    check(fio_tell(h) == 0, "position not restored");
    if (len > 3) {
      fio_seek(h, 3, 0);
      check(arc_detect(h) == arc_detect_bytes(body + 3, len - 3), "detection at an offset disagrees");
      check(fio_tell(h) == 3, "offset position not restored");
    }
    fio_close(h);
  }
  WalkState w;
  int n = arc_walk_members(path.c_str(), layout, on_name, &w);
  check(n == w.names, "walk count differs from the names given");
  // Every step reads at least one byte further: no more names than bytes.
  check(size_t(n) <= len, "walk does not advance");
  close(fd);

  std::string as_name(reinterpret_cast<const char*>(body), strnlen(reinterpret_cast<const char*>(body), len));
  on_name(as_name.substr(0, ARC_NAME_MAX).c_str(), &w);
  return 0;
}
