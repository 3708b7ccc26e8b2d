// The send queue store: the per-node queue files (*.tq), the queue index
// queue.idx and the queue list in memory.
#pragma once

// Seam: stops every user of the send queue and frees the queue list.
// Filled by the send queue store; until then there is no queue.
void q_shutdown();
// Seam: drops the send queue of the previous run (its queue files deleted)
// and compacts queue.idx, so that the next outbound scan rebuilds it.
// Filled by the send queue store; until then there is no queue to drop.
void q_shutdown_compact();
// Seam: compacts queue.idx (finished entries dropped). Filled by the send
// queue store; until then there is no index.
void qidx_compact();
// Seam: recovers the queue state from the queue files another run left
// behind. Filled by the send queue store; until then nothing is recovered.
void q_recover();
// Seam: clears the selection marks (NodeRecord.flags bits 4 and 6) of the
// node record of every queue node in the queue list. Filled by the send
// queue store; until then the list is empty.
void q_list_clear_node_marks();
