// Configuration sets of earlier versions for the updater's tests, written
// byte by byte in the old layouts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace updt {

// One account in its 336-byte form (bytes 40-335 as plain text here) and
// what follows it in the file (items, gateway strings).
struct OldAccount {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(336, 0);
  std::string tail;
  void text(unsigned off, const std::string& s) { std::copy(s.begin(), s.end(), bytes.begin() + off); }
};

// general.kov: the record of rec_size bytes (zeros but for the version,
// the account count and the sysop name), the accounts, then `rest`.
std::string general_kov(uint16_t version, uint8_t beta, const std::vector<OldAccount>& accounts,
                        uint32_t rec_size = 2977, const std::string& rest = "");
// nodes.kov with no nodes.
std::string nodes_kov(uint16_t version, uint8_t beta);

std::string read(const std::string& path);
void write(const std::string& path, const std::string& data);
// The names and contents of the regular files of a directory.
std::vector<std::pair<std::string, std::string>> files(const std::string& dir);

// A scratch directory that the test runs in (the updater works in the
// current directory); left and removed at the end.
class InDir {
 public:
  InDir();
  ~InDir();
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;
  const std::string& path() const { return dir_; }

 private:
  std::string dir_, old_;
};

// kovupdate's driver in a child process with the arguments; its exit code,
// or -signal when it was killed. crash_at: the crash point (0 none).
int run_child(const std::vector<std::string>& args, unsigned crash_at = 0, std::string* err = nullptr);

}  // namespace updt
