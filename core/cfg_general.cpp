#include "core/cfg_general.h"

GeneralConfig g_cfg{};
std::string g_cfg_dir;

// Seam: the configuration loader fills this with the drive-map, backslash and
// <VAR> translation of configured paths. Until then paths are used as given.
void cfg_translate_path(char* path) { (void)path; }
