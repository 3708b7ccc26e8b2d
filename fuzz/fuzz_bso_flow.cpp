// Flow-file lines: the reader must survive any bytes (long lines, missing
// line ends, NULs, lone CRs) and the parser must hand back a name inside
// the line it was given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fio.h"
#include "fido/ob_bso.h"

namespace {

const std::string& scratch_file() {
  static std::string path = [] {
    char tmpl[] = "/tmp/kovbsofuzz.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(tmpl);
  }();
  // Registered once, after path is constructed, so at exit the handler runs before path is
  // destroyed and can still read the name.
  static bool once = [] { return std::atexit([] { unlink(scratch_file().c_str()); }) == 0; }();
  (void)once;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_file();
  // O_TRUNC drops the previous input, so a shorter one keeps no old tail.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  close(fd);
  FileHandle* f = fio_open(path.c_str(), "rbCs");
  if (!f) return 0;
  char line[OB_LINE_MAX + 1];
  long start = 0, last_start = -1;
  int r;
  while ((r = ob_read_line(f, line, sizeof line, &start)) != OB_READ_EOF) {
    // Offsets must grow strictly and stay inside the file; last_start begins at -1 so that the
    // first line may start at 0.
    if (start <= last_start || start < 0 || size_t(start) >= size) std::abort();
    last_start = start;
    size_t len = strnlen(line, sizeof line);
    if (len > OB_LINE_MAX) std::abort();
    if (r != OB_READ_LINE) continue;
    if (len && line[len - 1] == '\r') std::abort();
    ObFlowLine fl;
    ob_flow_parse_line(line, &fl);
    // A name equal to line + len is allowed: it is the empty name at the terminating NUL, which
    // the next check refuses for lines to send.
    if (fl.name < line || fl.name > line + len) std::abort();
    if (fl.kind == OB_LINE_SEND && (!fl.name[0] || line[0] == '~')) std::abort();
    // Only bits 1 and 2 may be set.
    if (fl.action & ~uint32_t(0x6)) std::abort();
  }
  fio_close(f);
  return 0;
}
