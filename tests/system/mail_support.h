// What the e-mail system tests share: the account and peer tables a node
// is described with, one exim + dovecot chain per test suite, a proxy that
// cuts a connection after so many bytes, kovaline runs whose peak memory
// is measured, and the mails and log lines the tests look at.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mailchain.h"
#include "tests/system/harness.h"

namespace mailsys {

// The [[general.account]] of a node that sends through exim (SMTP AUTH as
// fido / secret) and fetches user@kov.test from dovecot; `more` adds keys.
std::string account(const std::string& user, const kovtest::MailChain& chain, const std::string& more = "");

// A node reached by e-mail at user@kov.test, recognised by that address in
// From. `encoding` is the send_link line that picks the encoding
// ("encoding = 1", "base85 = true").
struct Peer {
  std::string name, addr, user;
  int dialect = 0;
  std::string encoding = "encoding = 0";
  unsigned part_limit = 0;
  unsigned mask = 1;
  std::string subject = "Fido mail";
  std::string address;  // recipient when not user@kov.test
};
std::string peer(const Peer& p);

// A node whose mail is taken by a text in its From (such as
// "@tools.test"), without a send link: the sender of hand-made mail.
std::string foreign_peer(const std::string& name, const std::string& addr, const std::string& pattern,
                         unsigned mask = 1);

// The [[general.account]] of a node that reads the Unix mailbox at path.
std::string mbox_account(const std::string& path);

// Starts the chain in a scratch directory of its own (for a whole suite);
// empty when it runs, else why not (exim or dovecot missing, not root).
std::string start_chain(kovtest::MailChain* chain, std::string* root);
void stop_chain(kovtest::MailChain* chain, const std::string& root, bool keep);
// Removes every mail of both users' Maildirs (a suite's tests start with
// empty mailboxes).
void empty_mailboxes(const kovtest::MailChain& chain);
// The mails of a user's Maildir (new and seen).
std::vector<std::string> mails(const kovtest::MailChain& chain, const char* user);
// Puts a mail into a user's Maildir as a delivery would (dovecot serves it
// by POP3 from there), owned by the chain's user.
void deliver(const kovtest::MailChain& chain, const char* user, const std::string& text);

// A suite of tests that share one chain, set up by `configure` before it
// starts; every test begins with empty mailboxes, and the chain's
// directory is kept when a test failed.
template <void (*configure)(kovtest::MailChain*)>
class ChainSuite : public sys::SystemTest {
 protected:
  static void SetUpTestSuite() {
    configure(&chain_);
    why_ = start_chain(&chain_, &chain_root_);
  }
  static void TearDownTestSuite() { stop_chain(&chain_, chain_root_, failed_); }
  void SetUp() override {
    sys::SystemTest::SetUp();
    if (!why_.empty()) GTEST_SKIP() << why_;
    empty_mailboxes(chain_);
  }
  void TearDown() override {
    if (HasFailure()) failed_ = true;
    sys::SystemTest::TearDown();
  }
  static inline kovtest::MailChain chain_;
  static inline std::string why_, chain_root_;
  static inline bool failed_ = false;
};
inline void plain_chain(kovtest::MailChain*) {}

// A TCP proxy on 127.0.0.1 in front of a port: every connection is passed
// on, and the first one is cut (both sides closed) once `limit` bytes went
// from the client (to_server) or to it. Later connections pass whole.
class CutProxy {
 public:
  CutProxy(uint16_t target, uint64_t limit, bool to_server);
  ~CutProxy();
  uint16_t port() const { return port_; }
  bool cut() const { return cut_; }

 private:
  void serve();
  void pump(int client, bool may_cut);
  uint16_t target_, port_ = 0;
  uint64_t limit_;
  bool to_server_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread server_;
  std::vector<std::thread> pumps_;  // added by server_ only
};

// One kovaline run in the node's directory, its peak resident memory in
// *max_rss_kb: the exit status, -1 when it did not end within ms.
int run_measured(sys::Node& node, const std::vector<std::string>& options, int ms, long* max_rss_kb);

}  // namespace mailsys
