/*
 * Builds old configuration files in memory, gives a test its own directory and runs the updater in
 * a forked child. general_kov and nodes_kov only return bytes, which write then puts on disk. An
 * InDir has to exist before that, because relative names resolve in the current directory, which
 * the child inherits. After run_child, read and files show what the updater left.
 */
#include "tests/updater/upd_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cfg_general.h"
#include "core/cipher.h"
#include "core/rec.h"
#include "updater/upd_file.h"
#include "updater/upd_main.h"

namespace updt {

std::string general_kov(uint16_t version, uint8_t beta, const std::vector<OldAccount>& accounts, uint32_t rec_size,
                        const std::string& rest) {
  std::vector<uint8_t> rec(rec_size, 0);
  // Low byte first: 0x0217 is stored as 17 02.
  rec[0] = uint8_t(version);
  rec[1] = uint8_t(version >> 8);
  rec[2] = beta;
  rec[rec_find(g_general_table, "account_count")->off] = uint8_t(accounts.size());
  const char* sysop = "Old Sysop";
  std::memcpy(&rec[rec_find(g_general_table, "sysop_name")->off], sysop, std::strlen(sysop));
  CipherCtx c;
  cipher_init(&c, CIPHER_SCRAMBLER, CFG_SCRAMBLE_KEY);
  cipher_encrypt(&c, rec.data(), rec.size());
  std::string out(rec.begin(), rec.end());
  for (const OldAccount& a : accounts) {
    std::vector<uint8_t> b = a.bytes;
    // The record's context goes on here without a new cipher_init, so accounts are encrypted in
    // file order; the first 40 bytes and the tail stay plain.
    cipher_encrypt(&c, b.data() + 40, b.size() - 40);
    out.append(b.begin(), b.end());
    out += a.tail;
  }
  cipher_free(&c);
  return out + rest;
}

std::string nodes_kov(uint16_t version, uint8_t beta) {
  std::string n(9, '\0');
  n[0] = char(version & 0xFF);
  n[1] = char(version >> 8);
  n[2] = char(beta);
  return n;
}

std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::vector<std::pair<std::string, std::string>> files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out.emplace_back(e.path().filename().string(), read(e.path().string()));
  // Directory order is unspecified; sorting lets two listings be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

InDir::InDir() {
  char tmpl[] = "/tmp/kovupd.XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  char cwd[PATH_MAX];
  old_ = ::getcwd(cwd, sizeof cwd);
  if (::chdir(dir_.c_str()) != 0) std::abort();
}

InDir::~InDir() {
  // Leaves the directory before it is deleted.
  if (::chdir(old_.c_str()) != 0) std::abort();
  std::filesystem::remove_all(dir_);
}

int run_child(const std::vector<std::string>& args, unsigned crash_at, std::string* err) {
  int p[2];
  // Outside both result ranges, exit codes 0 to 255 and negated signal numbers.
  if (::pipe(p) != 0) return -1000;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    std::vector<char*> argv{const_cast<char*>("kovupdate")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Set after the fork, so the parent's copy keeps its value.
    g_upd_crash_at = crash_at;
    int rc = upd_main(int(argv.size() - 1), argv.data());
    // _exit does not flush stdio buffers.
    std::fflush(stderr);
    ::_exit(rc);
  }
  ::close(p[1]);
  // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (err) *err = text;
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return WEXITSTATUS(st);
}

}  // namespace updt
