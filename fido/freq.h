// File requests.
#pragma once

// Seam: purges the file-request accounting of past days. Filled by file
// requests; until then there is none.
void freq_db_purge();
