// rescan.q as it may lie in the queue directory after a crash: the list of
// temporary files to delete, read by the recovery at start-up. Exactly the
// files named by whole lines (ended by a line end, not cut, no NUL) may go;
// a piece of a line never names a file to delete.
//
// The list names files by path, and the recovery deletes what it names. So
// that no input can delete a file outside the scratch directory, every '/'
// of the input becomes '_' and the recovery runs with the scratch directory
// as the working directory (run with an absolute -artifact_prefix, as
// tools/fuzz.sh does): every name is then one in that directory.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz/fuzz_fido_env.h"

namespace {

const char* const kFiles[] = {"a", "b.tmp", "keep", "x y", "12.mft"};

void fail(const char* what, const std::string& name) {
  std::fprintf(stderr, "fuzz_rescan: %s (%s)\n", what, name.c_str());
  std::abort();
}

// The names of the whole lines, read as the recovery reads them: pieces of
// at most PATH_MAX characters, ended by LF, CR LF, CR or NUL.
std::set<std::string> whole_lines(const std::string& s) {
  std::set<std::string> out;
  size_t i = 0;
  bool prev_ended = true;
  while (i < s.size()) {
    size_t start = i, len = 0;
    bool ended = false;
    while (i < s.size() && len < PATH_MAX) {
      char c = s[i++];
      if (c == '\n') {
        ended = true;
        break;
      }
      if (c == '\0') break;
      if (c == '\r') {
        if (i < s.size() && s[i] == '\n') ++i;
        ended = true;
        break;
      }
      ++len;
    }
    if (ended && prev_ended && len > 0) out.insert(s.substr(start, len));
    prev_ended = ended;
  }
  return out;
}

bool exists(const std::string& name) {
  return access(name.c_str(), F_OK) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFido& e = fuzz_fido();
  static const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  static const std::string files = fuzz_subdir(e.root, "files");
  if (home < 0) std::abort();
  std::string list(reinterpret_cast<const char*>(data), size);
  for (char& c : list)
    if (c == '/') c = '_';
  if (!fuzz_write_file(e.queue + "rescan.q", list)) return 0;
  fuzz_empty_dir(files);
  for (const char* f : kFiles)
    if (!fuzz_write_file(files + f, std::string("x"))) std::abort();
  if (chdir(files.c_str()) != 0) std::abort();
  q_recover();
  const std::set<std::string> named = whole_lines(list);
  for (const char* f : kFiles) {
    bool gone = !exists(f);
    if (gone != (named.count(f) > 0))
      fail(gone ? "deleted a file no whole line names" : "kept a file a line names", f);
  }
  if (exists(e.queue + "rescan.q")) fail("the list outlived the recovery", "rescan.q");
  if (fchdir(home) != 0) std::abort();
  fuzz_fido_end();
  return 0;
}
