// The exim + dovecot chain through which tests send mail by SMTP and fetch
// it by POP3, all on 127.0.0.1.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/exim.h"
#include "tests/support/peers.h"
#include "tests/support/scratch.h"

namespace kovtest {

// The mail chain of two systems that talk by e-mail: exim on 127.0.0.1
// takes mail for the local parts nodea and nodeb of kov.test (also from
// clients that authenticate with CRAM-MD5 as fido / secret) and delivers
// each into its own Maildir under mail/; dovecot serves those Maildirs by
// POP3 to the users of the same names (password "secret").
struct MailChain {
  std::string t;
  uint16_t smtp_port = 0, pop3_port = 0;
  pid_t exim_pid = 0, dovecot_pid = 0;
  // Optional lines of the caller's own, set before start: more of exim's
  // main section, ACL statements in front of the RCPT ACL's own, and the
  // statements of a DATA ACL.
  std::string exim_main, acl_rcpt_first, acl_data;

  std::string maildir_new(const char* user) const { return t + "/mail/" + user + "/Maildir/new"; }

  // Empty when both run, else why not.
  std::string start(const std::string& root, uid_t uid, gid_t gid) {
    t = root;
    smtp_port = free_port();
    pop3_port = free_port();
    if (smtp_port == 0 || pop3_port == 0 || smtp_port == pop3_port) return "no free ports";
    for (const char* sub : {"", "/spool", "/log", "/mail"}) mkdir((t + sub).c_str(), 0755);
    chmod(t.c_str(), 0755);
    for (const char* user : {"nodea", "nodeb"}) {
      std::string m = t + "/mail/" + user;
      for (const std::string& d : {m, m + "/Maildir", m + "/Maildir/new", m + "/Maildir/cur", m + "/Maildir/tmp"}) {
        mkdir(d.c_str(), 0755);
        if (chown(d.c_str(), uid, gid) != 0) return "chown " + d;
      }
    }
    std::ofstream ec(t + "/exim.conf");
    ec << kovtest::exim_conf_head(smtp_port, t)
       << "log_selector = +smtp_connection +incoming_port\n"
          "auth_advertise_hosts = *\n"
          "smtp_accept_queue_per_connection = 0\n"
       << exim_main << (acl_data.empty() ? "" : "acl_smtp_data = acl_data\n")
       << "acl_smtp_rcpt = acl_rcpt\n"
          "begin acl\n"
       << (acl_data.empty() ? "" : "acl_data:\n" + acl_data)
       << "acl_rcpt:\n"
       << acl_rcpt_first
       << "  accept  domains = +local_domains\n"
          "          local_parts = nodea : nodeb\n"
          "  deny    message = relay not permitted\n"
          "begin routers\n"
          "local:\n"
          "  driver = accept\n"
          "  domains = +local_domains\n"
          "  local_parts = nodea : nodeb\n"
          "  transport = maildir\n"
          "begin transports\n"
          "maildir:\n"
          "  driver = appendfile\n"
          "  directory = " << t << "/mail/${local_part_data}/Maildir\n"
          "  maildir_format\n"
          "  user = kovtest\n"
          "begin authenticators\n"
          "cram:\n"
          "  driver = cram_md5\n"
          "  public_name = CRAM-MD5\n"
          "  server_secret = ${if eq{$auth1}{fido}{secret}fail}\n"
          "  server_set_id = $auth1\n";
    ec.close();
    std::string why;
    exim_pid = kovtest::exim_start("/usr/sbin/exim4", t, smtp_port, &why);
    if (exim_pid <= 0) return "exim: " + why;

    write_file(t + "/dovecot.passwd", "nodea:{PLAIN}secret\nnodeb:{PLAIN}secret\n");
    std::ofstream dc(t + "/dovecot.conf");
    dc << "protocols = pop3\nlisten = 127.0.0.1\nbase_dir = " << t << "/dovecot-run\nstate_dir = " << t
       << "/dovecot-state\nlog_path = " << t << "/log/dovecot.log\nssl = no\ndisable_plaintext_auth = no\n"
       << "auth_mechanisms = plain apop\nmail_location = maildir:" << t << "/mail/%u/Maildir\n"
       << "default_internal_user = kovtest\ndefault_login_user = kovtest\nfirst_valid_uid = 1\n"
       << "pop3_logout_format = top=%t/%p, retr=%r/%b, del=%d/%m, size=%s\n"
       << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " << pop3_port
       << "\n  }\n}\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << t
       << "/dovecot.passwd\n}\nuserdb {\n  driver = static\n  args = uid=kovtest gid=" << gid << " home=" << t
       << "/mail/%u\n}\n";
    dc.close();
    std::string cmd = "/usr/sbin/dovecot -c " + t + "/dovecot.conf >" + t + "/dovecot.out 2>&1";
    if (std::system(cmd.c_str()) != 0) return read_file(t + "/dovecot.out");
    dovecot_pid = wait_daemon(t + "/dovecot-run/master.pid", pop3_port);
    if (dovecot_pid <= 0) return "dovecot: " + read_file(t + "/log/dovecot.log");
    return "";
  }
  void stop() {
    stop_daemon(dovecot_pid);
    stop_daemon(exim_pid);
    dovecot_pid = exim_pid = 0;
  }
  // The user's new mails once exim has delivered everything it took
  // (waiting at most 20 s).
  size_t delivered(const char* user) const {
    for (int i = 0; i < 400 && !dir_names(t + "/spool/input").empty(); ++i) usleep(50000);
    return dir_names(maildir_new(user)).size();
  }
  std::string logs() const { return read_file(t + "/log/mainlog") + read_file(t + "/log/dovecot.log"); }
};

}  // namespace kovtest
