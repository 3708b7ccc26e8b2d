// KovFix, the remote-configuration robot.
#pragma once

struct NodeRecord;
struct FileHandle;

// Seam: carries out one robot command line for a node; the answers go to
// `reply` (an open stored netmail), which may be null for "%STATUS" and
// "%HELP", since those write netmails of their own. Filled by the KovFix
// robot; until then no request is sent.
void fix_command(const char* line, NodeRecord* node, FileHandle* reply);
