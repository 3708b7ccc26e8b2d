// What the binkp fault and crash tests share beside the harness: files
// queued for binkd by path, large sparse files and a streaming comparison
// for them, and a binkp peer written by hand for the hostile cases.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace sys {

// Starts kovaline resident in node n and waits until its listener answers
// on port (15 s at most).
::testing::AssertionResult start_resident(Node& n, uint16_t port);

// Queues an existing file (a path) for binkd's peer with the "^" prefix.
void binkd_attach(const Binkd& b, const std::string& to, const std::string& file);

// A file of `size` bytes that takes almost no disk: `head` at its start,
// `tail` at its end, holes between.
bool make_sparse(const std::string& path, uint64_t size, const std::string& head, const std::string& tail);
// Whether two files hold the same bytes, read side by side in large blocks
// (files of gigabytes are never held in memory).
::testing::AssertionResult same_content(const std::string& a, const std::string& b);

// ---- a binkp peer written by hand ----

struct RawFrame {
  bool command = false;
  int cmd = -1;      // command frames
  std::string text;  // their text, or a data frame's bytes
};

std::string raw_command(int cmd, const std::string& text);
std::string raw_data(const std::string& bytes);
// The frames in a byte stream (a cut last frame is left out).
std::vector<RawFrame> raw_frames(const std::string& wire);

// One connection to 127.0.0.1:port.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port);
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer();
  bool connected() const { return fd_ >= 0; }
  // Writes bytes; false when the connection refused them.
  bool send(const std::string& bytes);
  // Reads until a command frame `cmd` arrived (true), or the connection
  // closed or ms passed (false). Everything read so far is in received().
  bool wait_for(int cmd, int ms);
  // Reads until the other side closes (true) or ms passed (false).
  bool wait_closed(int ms);
  void close();
  const std::string& received() const { return in_; }
  std::vector<RawFrame> frames() const { return raw_frames(in_); }
  bool got(int cmd) const;

  // The handshake of an unknown caller presenting `addr` with password
  // "-": true when the answer was M_OK.
  bool login(const std::string& addr, int ms = 10000);

 private:
  bool read_some(int ms);
  int fd_ = -1;
  std::string in_;
};

// The binkp command codes the tests write.
enum : int { RAW_NUL = 0, RAW_ADR = 1, RAW_PWD = 2, RAW_FILE = 3, RAW_OK = 4, RAW_EOB = 5, RAW_GOT = 6,
             RAW_ERR = 7, RAW_BSY = 8, RAW_GET = 9, RAW_SKIP = 10 };

}  // namespace sys
