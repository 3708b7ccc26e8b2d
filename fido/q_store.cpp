#include "fido/q_store.h"

void q_shutdown() {}
void q_shutdown_compact() {}
void qidx_compact() {}
void q_recover() {}
void q_list_clear_node_marks() {}
