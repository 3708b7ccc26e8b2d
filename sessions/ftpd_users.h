// The FTP server's users (ftpuser.kov).
#pragma once

// Seam: the daily expiry of FTP server users. Filled by the FTP server
// users; until then there are none.
void ftpd_users_daily();
