// The mail server's mailing lists: the back-end that binds the list engine
// to mailuser.kov and the delivery queue (spool numbers, submission, the
// index of the visible lists, finding a list by name with its mail user
// locked), mail for the list robot, posts to a list, and the lists' daily
// maintenance.
#pragma once
#include <cstdint>

#include "services/list_rec.h"

struct MailUserRecord;

extern const ListBackend g_mta_list_backend;

// A list by its name (the part before '@'), its mail user locked until
// mta_release_list_cb; null when there is no such list or it stays busy.
MailListRecord* mta_find_list_cb(const char* name);
void mta_release_list_cb(MailListRecord* list);
// The engine's surroundings on the mail server: the spool directory, the
// own domain, the robot's name, the server back-end.
ListEnv mta_list_env();

// The list robot on spool message `number` from sender. False when the
// message could not be read (it stays in the spool).
bool mta_list_robot(const char* sender, uint32_t number);
// Posts spool message `number` to the list of the locked mail user rec:
// 1 done, 0 to be tried again later. A bounce for a list without bounce
// address goes to postmaster.
int mta_list_post(const char* sender, MailUserRecord* rec, uint32_t number);
