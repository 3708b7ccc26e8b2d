#include "core/net.h"

int net_go_online(int connect_timeout, int io_timeout, int want_dial, int (*dial_fn)()) {
  (void)connect_timeout;
  (void)io_timeout;
  (void)want_dial;
  (void)dial_fn;
  return 0;
}

void net_go_offline(int want_hangup, void (*hangup_fn)()) {
  (void)want_hangup;
  (void)hangup_fn;
}

int net_dial_hook() { return 0; }

void net_hangup_hook() {}
