// kovupdate: upgrades the .kov configuration files of earlier versions in
// the current directory.
#include "updater/upd_main.h"

int main(int argc, char** argv) { return upd_main(argc, argv); }
