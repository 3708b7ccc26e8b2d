// Manifests of files sent.
#pragma once

// Seam: purges old manifest records. Filled by manifests; until then there
// are none.
void mft_purge();
