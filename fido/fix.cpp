#include "fido/fix.h"

// Filled by the KovFix robot.
void fix_command(const char* line, NodeRecord* node, FileHandle* reply) {
  (void)line;
  (void)node;
  (void)reply;
}
