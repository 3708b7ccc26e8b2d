// Partial-file reception: parts of split files waiting for the rest.
#pragma once

// Seam: ages the partial-file records (expired ones dropped). Filled by
// partial-file reception; until then there are none.
void ptl_age();
