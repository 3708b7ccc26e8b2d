// kovaline: the FidoNet mailer.
#include "prog/main_run.h"

int main(int argc, char** argv) { return sys_main(argc, argv); }
