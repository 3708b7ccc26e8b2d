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
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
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

// A new directory of this process ("<root>/<tag>.XXXXXX", no trailing
// '/'), removed with everything in it when the process exits normally.
// Aborts when it cannot be made: a target without its directory tests
// nothing.
inline std::string fuzz_scratch_dir(const char* tag) {
  std::string tmpl = fuzz_scratch_root() + "/" + tag + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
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
