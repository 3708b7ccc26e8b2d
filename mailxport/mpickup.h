// The pickup spool: incoming TransX mails this system does not decode are
// handed on, for the local user GeneralConfig.pickup_user, to a program
// that reads GeneralConfig.pickup_dir.
//
// A pair is "N.txt", the mail exactly as fetched, and "N.wrk", the
// envelope "From: sender\nTo: user@domain\n", N the lowest number whose
// text does not exist. The text is created exclusively and synced before
// the envelope is put in place by rename, so a reader that takes pairs by
// their envelope never sees half a mail; when the envelope cannot be made
// the text is removed again. The sender is the mail's reply address cut
// at the first line end, so a hostile address cannot add envelope lines.
#pragma once

struct FileHandle;
struct MailAccount;
struct MailClass;

// Writes the pair: 0 when written, 1 on failure (logged with message
// 594). The mail is rewound and copied whole.
int mbox_pickup_add(FileHandle* mail, const char* sender, const MailAccount* account);
// The dispatcher's hook form: 0, or -1 when nothing was stored.
int mbox_pickup_hook(FileHandle* message, MailClass* cls);

constexpr unsigned MBOX_PICKUP_MSG_FAILED = 594;  // %s: the path
