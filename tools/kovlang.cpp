// kovlang: compiles the readable texts (lang/kov.txt) into the language file
// kov.dat that kovaline reads.
//
//   kovlang SOURCE OUTPUT
//
// The output is written to a temporary file beside it, synced and renamed
// over OUTPUT, so a failed or interrupted build never leaves a half-written
// kov.dat behind.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lang.h"

namespace {

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

// The directory part of path, for syncing the rename.
std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int write_output(const std::string& out_path, const std::string& data) {
  std::string tmp = out_path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    std::fprintf(stderr, "kovlang: %s: %s\n", tmp.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = fchmod(fd, 0644) == 0 && write_all(fd, data) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), out_path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    std::fprintf(stderr, "kovlang: %s: %s\n", out_path.c_str(), std::strerror(saved));
    unlink(tmp.c_str());
    return 1;
  }
  int dfd = open(dir_of(out_path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kovlang SOURCE OUTPUT\n");
    return 2;
  }
  LangSource src;
  std::string err;
  if (!lang_parse_source(argv[1], &src, &err)) {
    std::fprintf(stderr, "kovlang: %s\n", err.c_str());
    return 1;
  }
  std::string blobs[LANG_SECTIONS];
  for (int s = 0; s < LANG_SECTIONS; s++) blobs[s] = lang_section_blob(src.texts[s]);
  return write_output(argv[2], lang_build_file(blobs));
}
