#include "fido/inb.h"

#include "core/sys_state.h"

void inb_after_session(int after_pass) {
  (void)after_pass;
  g_mail_arrived = 0;
  g_spool_written_count = 0;
}
