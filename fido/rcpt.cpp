#include "fido/rcpt.h"

void rcpt_flush_pending() {}
