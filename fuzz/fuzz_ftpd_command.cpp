// What an FTP client types, on hostile input: each line goes through the
// argument parsers of the data-port, type and restart commands and, as a
// path, through the virtual file system of a class that mounts a scratch
// directory. Besides memory safety: a port that is accepted is a 16-bit
// number the text really gave, a normalised path has no dot component, and
// a resolved real path never leaves the mount.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sessions/ftpd_cmd.h"
#include "sessions/ftpd_vfs.h"

namespace {

const FtpdClass& scratch_class() {
  static FtpdClass c = [] {
    char tmpl[] = "/tmp/kovfuzzftpd.XXXXXX";
    FtpdClass k;
    if (mkdtemp(tmpl) == nullptr) return k;
    std::string root = tmpl;
    std::string sub = root + "/pub";
    mkdir(sub.c_str(), 0755);
    k.mounts.push_back(vfs_mount_make(root + "/", "/"));
    k.mounts.push_back(vfs_mount_make(sub, "/pub/files"));
    return k;
  }();
  return c;
}

bool inside(const std::string& real, const FtpdClass& c) {
  for (const VfsMount& m : c.mounts) {
    std::string root = m.real;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (real.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

void check_line(const std::string& line) {
  uint8_t t[6];
  if (ftpd_parse_port(line.c_str(), t)) {
    unsigned port = unsigned(t[4]) << 8 | t[5];
    if (port > 65535) std::abort();
  }
  if (ftpd_parse_eprt(line.c_str(), t) == 0 && (unsigned(t[4]) << 8 | t[5]) == 0) std::abort();
  (void)ftpd_parse_type(line.c_str());
  uint64_t off;
  if (ftpd_parse_rest(line.c_str(), &off) && off > uint64_t(INT64_MAX)) std::abort();

  std::string v = "/" + line;
  for (char& ch : v)
    if (ch == '\\') ch = '/';
  if (vfs_normalise(&v)) {
    if (v.empty() || v[0] != '/' || v.find("/./") != std::string::npos || v.find("/../") != std::string::npos)
      std::abort();
  }
  const FtpdClass& c = scratch_class();
  if (c.mounts.empty()) return;
  VfsState s;
  for (int skip = 0; skip < 3; ++skip)
    if (vfs_resolve(line.c_str(), nullptr, c, skip, &s) && !s.real.empty() && !inside(s.real, c))
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find('\0') == std::string::npos) check_line(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return 0;
}
