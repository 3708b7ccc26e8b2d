// binkp: the listener and its answering sessions.
#pragma once

// Seam: the binkp listener thread (argument unused). Filled by binkp; until
// then it publishes "not running" (g_bink_srv_stopped = 1) and ends
// (sys_server_thread_done).
void* bink_listener_thread(void* unused);
