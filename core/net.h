// The Internet link: bringing it up (dial on demand) and down.
#pragma once

// Seam: brings the Internet link up for an online period: timeouts in
// seconds for connects and for reads and writes; with want_dial, dial_fn is
// called to dial. Non-zero when the link is up. Filled by sockets and the
// Internet link; until then the link is never up (0).
int net_go_online(int connect_timeout, int io_timeout, int want_dial, int (*dial_fn)());
// Seam: ends the online period; with want_hangup and a requested link,
// hangup_fn is called. Filled by sockets and the Internet link; until then
// no link is ever requested.
void net_go_offline(int want_hangup, void (*hangup_fn)());
// Seam: runs the external command "dial" and reports whether the link came
// up (1) or not (0). Filled by sockets and the Internet link; until then
// nothing is dialled (0). main calls net_go_online only under the run-as
// account, never while it is switched to root; when no run-as account is
// configured and the program runs as root, the hook must run the command
// by an absolute path (sys_run_program searches PATH otherwise).
int net_dial_hook();
// Seam: runs the external command "hangup". Same rules as net_dial_hook.
void net_hangup_hook();
