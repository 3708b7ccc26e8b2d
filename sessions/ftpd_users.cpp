#include "sessions/ftpd_users.h"

// Filled by the FTP server users (ftpuser.kov).
void ftpd_users_daily() {}
