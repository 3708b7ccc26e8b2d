// Processing of received files: duplicate check, unpacking, packet scans,
// the move into the inbound, and what follows a session.
#pragma once

// After the sessions of a pass: touches the arrival and spool semaphores,
// may run the program "between", and clears g_mail_arrived and
// g_spool_written_count. The semaphores and the program are a seam, filled
// by received-file processing; the clearing is done here already, because
// the send loop repeats on those two values.
void inb_after_session(int after_pass);
