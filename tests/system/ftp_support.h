// FTP peers for the system tests, all on 127.0.0.1 with ports of their
// own, started and stopped by the test: vsftpd (anonymous, writable pub/),
// proftpd (one user with a password, unpacked from its Debian package
// because it conflicts with vsftpd's), a scripted pyftpdlib server for
// faults no real server makes, and a proxy that cuts a data connection
// after a number of bytes.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/system/harness.h"

namespace sys {

struct FtpServerOptions {
  bool port_allowed = true;  // PORT accepted
  bool pasv_allowed = true;  // PASV accepted
};

// What a test needs of an FTP server.
class FtpServer {
 public:
  virtual ~FtpServer() = default;
  virtual bool start(const FtpServerOptions& o = {}) = 0;
  virtual void stop() = 0;
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The directory a login lands in, as the server's file system sees it,
  // and the name of the writable directory in it that transfers use.
  const std::string& home() const { return home_; }
  const std::string& area() const { return area_; }
  std::string area_path() const { return home_ + "/" + area_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  virtual std::string name() const = 0;

 protected:
  std::string dir_, home_, area_, user_, password_;
  uint16_t port_ = 0;
  Process proc_;
};

class Vsftpd : public FtpServer {
 public:
  explicit Vsftpd(const std::string& root);
  ~Vsftpd() override { stop(); }
  static bool installed();
  bool start(const FtpServerOptions& o = {}) override;
  void stop() override;
  std::string name() const override { return "vsftpd"; }
};

class Proftpd : public FtpServer {
 public:
  explicit Proftpd(const std::string& root);
  ~Proftpd() override { stop(); }
  // The program unpacked from the package into a cache beside the build
  // (apt-get download + dpkg-deb -x, once); empty when it cannot be had.
  static std::string program();
  bool start(const FtpServerOptions& o = {}) override;
  void stop() override;
  std::string name() const override { return "proftpd"; }
};

// pyftpdlib with one user (fido / the password) whose home is home(); mode
// "hostile": every listing of the home also names entries that must
// never become local paths ("../sentinel", "sub/../../sentinel", ".."),
// and their RETR gives the text "hostile".
class PyFtpd : public FtpServer {
 public:
  PyFtpd(const std::string& root, const std::string& mode);
  ~PyFtpd() override { stop(); }
  static bool installed();
  bool start(const FtpServerOptions& o = {}) override;
  void stop() override;
  std::string name() const override { return "pyftpdlib"; }

 private:
  std::string mode_;
};

// A proxy in front of an FTP server: the control connection is passed on
// as it is, except that each 227 reply is pointed at a data port of the
// proxy, which relays that data connection too. The first data connection
// that carries more than cut_after bytes is closed on both sides after
// exactly cut_after bytes; every later one passes whole.
class FtpCutProxy {
 public:
  FtpCutProxy(uint16_t server_port, long cut_after);
  ~FtpCutProxy();
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool cut_done() const { return cut_.load(); }

 private:
  void accept_loop();
  void control(int client);
  void data(int listen_fd, uint16_t server_data_port);
  uint16_t server_port_;
  long cut_after_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  void spawn_thread(std::thread t);
  std::mutex lock_;
  std::vector<std::thread> threads_;
  std::thread main_;
};

}  // namespace sys
