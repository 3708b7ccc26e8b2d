#include "fido/mif_sem.h"

time_t g_last_rescan_time = 0;

void mif_session_enter() {}
void mif_session_leave() {}
void mif_rescan_sem_touch() {}
void mif_node_unlock(int node) { (void)node; }
