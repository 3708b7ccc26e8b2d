// Helpers of the fuzz targets that feed their input through files.
//
// Scratch directories live on a memory file system when there is one
// (KOV_FUZZ_TMP, else /dev/shm, else /tmp): the code under test syncs what
// it writes, and a sync per input on a disk would make a target spend its
// time waiting for the disk instead of trying inputs.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Replaces the file's contents with the input; false when it could not be
// written whole.
inline bool fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  close(fd);
  return done == size;
}

inline bool fuzz_write_file(const std::string& path, const std::string& text) {
  return fuzz_write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The whole file ("" when it cannot be read; *there tells which).
inline std::string fuzz_read_file(const std::string& path, bool* there = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (there != nullptr) *there = bool(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of dir with its bytes: a state to put back before each input.
using FuzzFiles = std::vector<std::pair<std::string, std::string>>;
inline FuzzFiles fuzz_snapshot_dir(const std::string& dir) {
  FuzzFiles files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    files.emplace_back(e.path().string(), fuzz_read_file(e.path().string()));
  return files;
}

inline void fuzz_put_files(const FuzzFiles& files) {
  for (const auto& [path, bytes] : files)
    if (!fuzz_write_file(path, bytes)) std::abort();
}

// The directory scratch directories go into.
inline std::string fuzz_scratch_root() {
  if (const char* env = std::getenv("KOV_FUZZ_TMP"); env != nullptr && env[0] != '\0') return env;
  if (access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return "/tmp";
}

// The scratch directories made so far, removed at exit.
inline std::vector<std::string>& fuzz_scratch_dirs() {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

inline void fuzz_remove_scratch_dirs() {
  for (const std::string& d : fuzz_scratch_dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// The longest scratch directory of the targets that put directories a few
// levels below it into the configuration's 80-byte directory fields (which
// kovconf refuses to overflow): deeper, their fixed system could not be
// set up and they would give up at their first input.
constexpr size_t FUZZ_SCRATCH_DIR_MAX = 60;

inline std::string fuzz_make_dir(const std::string& root, const char* tag) {
  std::string tmpl = root + "/" + tag + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A new directory of this process ("<root>/<tag>.XXXXXX", no trailing
// '/'), removed with everything in it when the process exits normally.
// Longer than `most` (when given) below the scratch root, it goes straight
// below /dev/shm or /tmp instead. Aborts when it cannot be made: a target
// without its directory tests nothing.
inline std::string fuzz_scratch_dir(const char* tag, size_t most = 0) {
  std::string tmpl = fuzz_make_dir(fuzz_scratch_root(), tag);
  if (most != 0 && tmpl.size() > most) {
    rmdir(tmpl.c_str());
    const char* shallow = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl = fuzz_make_dir(shallow, tag);
    std::fprintf(stderr, "fuzz: the scratch root is too deep; scratch files go to %s\n", tmpl.c_str());
  }
  static const bool registered = std::atexit(fuzz_remove_scratch_dirs) == 0;
  (void)registered;
  fuzz_scratch_dirs().push_back(tmpl);
  return tmpl;
}

// Makes dir/sub (and returns it with a trailing '/').
inline std::string fuzz_subdir(const std::string& dir, const char* sub) {
  std::string path = dir + "/" + sub;
  mkdir(path.c_str(), 0700);
  return path + "/";
}

// Removes everything inside dir, keeping dir itself.
inline void fuzz_empty_dir(const std::string& dir) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    std::filesystem::remove_all(it->path(), ec);
}
