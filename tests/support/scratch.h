// Shared test helpers: a scratch directory removed with everything in it,
// a tmpfs mount, and the unprivileged test account used by the identity
// tests.
#pragma once
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed (with its contents) at scope end.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const char* tag = "kov") {
    std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path.empty(); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A tmpfs of `kb` KiB mounted on dir (made when missing) for the scope's
// life: a second file system, or a small one that fills up. Detached at
// scope end, also when the test fails; `mounted` is false where this
// process may not mount. Must end before the directory around it is
// removed.
struct TmpfsMount {
  std::string dir;
  bool mounted = false;
  TmpfsMount(const std::string& d, unsigned kb) : dir(d) {
    mkdir(dir.c_str(), 0700);
    std::string opts = "size=" + std::to_string(kb) + "k";
    mounted = mount("kovtmp", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
};

constexpr const char* kTestAccount = "kovtest";

// Creates the unprivileged test account when missing; parallel test
// processes may race on useradd, so a failed attempt is retried until the
// account shows.
inline bool ensure_test_account(uid_t* uid, gid_t* gid) {
  for (int i = 0; i < 50; ++i) {
    if (struct passwd* pw = getpwnam(kTestAccount)) {
      *uid = pw->pw_uid;
      *gid = pw->pw_gid;
      return true;
    }
    std::string cmd = std::string("useradd -r -M -s /usr/sbin/nologin ") + kTestAccount + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) usleep(100 * 1000);
  }
  return false;
}

// File helpers, in a namespace of their own so that tests with helpers of
// the same name are not disturbed; `using` them where wanted.
namespace kovtest {

// The whole contents of a file ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces a file's contents.
inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The names in dir (without the dot files), sorted; only those ending in
// suffix when one is given.
inline std::vector<std::string> dir_names(const std::string& dir, const char* suffix = "") {
  std::vector<std::string> out;
  size_t sl = std::strlen(suffix);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n[0] == '.' || n.size() < sl || n.compare(n.size() - sl, sl, suffix) != 0) continue;
      out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same as paths: dir + "/" + name.
inline std::vector<std::string> dir_paths(const std::string& dir) {
  std::vector<std::string> out = dir_names(dir);
  for (std::string& n : out) n = dir + "/" + n;
  return out;
}

// n bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
}

}  // namespace kovtest
