// One binkp session against a peer whose bytes are the fuzz input: the
// session runs in this thread on one end of a socket pair; a second thread
// plays the peer on the other end. It hands the input over frame by frame,
// each only when the session has read the one before (so that, as with a
// real peer, the session has answered a frame before the next arrives),
// reads and drops whatever the session sends, and shuts its end for
// writing after the last byte, so the session sees the end of the stream.
// The small files the session may send lie in the scratch directory with
// fixed times.
#pragma once
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "core/stats.h"
#include "fuzz/fuzz_fido_env.h"
#include "sessions/bink_sess.h"

// The encryption key the targets give 2:5020/200 when they set one.
inline char g_fuzz_bink_key[] = "CryptKey42";

// The files a session may send: "small.txt" (100 bytes) and "frames.bin"
// (9000 bytes: several frames), both dated 1700000000.
inline const std::string& fuzz_bink_file(int which) {
  static const std::string* paths = [] {
    FuzzFido& e = fuzz_fido();
    std::string dir = fuzz_subdir(e.root, "send");
    auto* p = new std::string[2]{dir + "small.txt", dir + "frames.bin"};
    std::string small(100, 's'), frames;
    for (int i = 0; i < 9000; ++i) frames.push_back(char('a' + i % 26));
    if (!fuzz_write_file(p[0], small) || !fuzz_write_file(p[1], frames)) std::abort();
    for (int i = 0; i < 2; ++i) {
      struct utimbuf t {
        1700000000, 1700000000
      };
      utime(p[i].c_str(), &t);
    }
    return p;
  }();
  return paths[which];
}

// Queues both files for the address (the queue of this cycle).
inline void fuzz_bink_queue_files(const FtnAddr& to) {
  for (int i = 0; i < 2; ++i) q_add_files(&to, fuzz_bink_file(i).c_str(), nullptr, Q_ADD_ADDR);
}

// The length of the frame at p (its header and body), or the rest of the
// input when it is cut short.
inline size_t fuzz_bink_frame_len(const uint8_t* p, size_t left) {
  if (left < 2) return left;
  size_t len = 2 + (size_t(p[0] & 0x7F) << 8 | p[1]);
  return len < left ? len : left;
}

// Runs `session` (given the session's end of the pair) against the peer's
// bytes.
template <class Session>
void fuzz_bink_run(const uint8_t* input, size_t n, Session session) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  std::thread peer([fd = sv[1], input, n] {
    char buf[65536];
    size_t off = 0, frame_end = 0;
    bool open = true;  // the session has not closed its end
    while (open) {
      if (off == frame_end && off < n) {
        // The next frame once the session has read everything before it.
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0)
          frame_end = off + fuzz_bink_frame_len(input + off, n - off);
      }
      bool moved = false;
      if (off < frame_end) {
        ssize_t w = send(fd, input + off, frame_end - off, MSG_NOSIGNAL);
        if (w > 0) {
          off += size_t(w);
          moved = true;
          if (off == n) shutdown(fd, SHUT_WR);
        } else if (w < 0 && errno != EAGAIN) {
          off = frame_end = n;  // the session is gone
        }
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r == 0) open = false;
      if (r > 0) moved = true;
      if (!moved) {
        if (off == n) {
          struct pollfd p {
            fd, POLLIN, 0
          };
          poll(&p, 1, 100);
        } else {
          // Waiting for the session to read: give the processor up.
          struct timespec pause {
            0, 20000
          };
          nanosleep(&pause, nullptr);
        }
      }
    }
  });
  if (n == 0) shutdown(sv[1], SHUT_WR);
  session(sv[0]);  // closes sv[0]
  peer.join();
  close(sv[1]);
}
