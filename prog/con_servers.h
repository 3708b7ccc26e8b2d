// The servers menu (Alt-D): every server the configuration switches on,
// running or not; Enter starts a stopped one and stops a running one.
#pragma once
#include <string>
#include <vector>

struct ServerSwitches;

// A line of the menu: the server kind (0 FTP, 1 binkp, 2 ident, 3 SMTP,
// 4 POP3, 5 finger) and whether it was listed as not running.
struct ConServerItem {
  int kind;
  bool stopped;
  std::string text;
};
std::vector<ConServerItem> con_servers_items(const ServerSwitches& sw);
// The set of mail services to ask the mail-server manager for when the
// operator chose kind 3, 4 or 5 (bit 0 POP3, 1 SMTP, 2 finger).
unsigned con_servers_mail_set(const ServerSwitches& sw, int kind, bool stopped);

void con_servers_menu();
