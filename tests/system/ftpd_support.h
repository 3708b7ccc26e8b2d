// Helpers for the system tests of kovaline's FTP server: the description
// parts a sysop writes for it ([server], [ftpserv], [[ftpuser]]), a plain
// control-connection client for the cases no ordinary client sends, the
// clients lftp and curl run as programs, and the system accounts the
// identity cases log in as.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/system/harness.h"

namespace sys {

// [server] with the FTP server on, and [ftpserv] on port with every log on
// (the session log and FTP log in log_dir), one class 1 mounting area at
// "/", and `more` lines of [ftpserv] (before the class).
std::string ftpd_server(uint16_t port, const std::string& log_dir, const std::string& area,
                        const std::string& more = "");
// A [[ftpuser]] table with one rights record for path with the rights
// named (read, write, enter, list, delete, rmdir), class 1 and home "/".
std::string ftpd_user(const std::string& name, int kind, const std::string& password,
                      const std::string& more = "", const std::string& path = "/",
                      const std::vector<std::string>& rights = {"read", "write", "enter", "list", "delete",
                                                                "rmdir"});

// One control connection, read and written by hand. Every read waits at
// most 15 s.
class FtpCtl {
 public:
  // Connects to 127.0.0.1:port, from `from` when given.
  FtpCtl(uint16_t port, const std::string& from = "");
  ~FtpCtl();
  FtpCtl(const FtpCtl&) = delete;
  FtpCtl& operator=(const FtpCtl&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next whole reply (every line of a multi-line one); "" when the
  // connection ended or nothing came.
  std::string reply();
  // Sends the line with CR LF and reads its reply.
  std::string cmd(const std::string& line);
  // The code of a reply text (0 for none).
  static int code(const std::string& reply);
  // USER and PASS: the code of the last reply.
  int login(const std::string& user, const std::string& password);
  // True when the server closed the connection (within 5 s).
  bool closed();
  // The port of the local end.
  uint16_t local_port() const;

 private:
  bool line(std::string* out);
  int fd_ = -1;
  std::string buf_;
};

// lftp against 127.0.0.1:port with the login and the commands (TLS off, no
// retries): its exit status, output in *out.
int lftp(uint16_t port, const std::string& user, const std::string& password, const std::string& commands,
         std::string* out, bool passive = true);
// curl with the arguments: its exit status, output in *out.
int curl(const std::vector<std::string>& args, std::string* out);

// A system account with a home directory and the password set (made when
// missing): true with its ids and home.
bool ftpd_system_account(const std::string& name, const std::string& password, uid_t* uid, gid_t* gid,
                         std::string* home);

// The owner of a file (uid_t(-1) when missing).
uid_t owner_of(const std::string& path);

}  // namespace sys
