// The ident responder (RFC 1413).
#pragma once

// Seam: the responder's listener thread; its argument is a malloc'd copy of
// the user name it answers with (the thread frees it). Filled by the ident
// responder; until then it publishes "not running" (g_identd_stopped = 1)
// and ends (sys_server_thread_done).
void* identd_thread(void* user_name);
