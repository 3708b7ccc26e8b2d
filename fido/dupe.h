// The duplicate-file base.
#pragma once

// Seam: purges old duplicate records. Filled by the duplicate-file base;
// until then there are none.
void dupe_purge();
