// The mail intake's reader of the own mail store (account type 11): the
// box of the local mail user the account names, read in the fetch task.
// Each message's view (services/mbox_store.h) is copied into a temporary
// file and handed to the dispatcher; the processed ones are purged from
// the box once all are read. The user stays locked meanwhile, so no
// delivery or POP3 session touches the box.
#pragma once

struct MailIntakeCtx;

// 0 read, -1 no such mailbox user.
int mbox_intake_read_box(MailIntakeCtx* ctx, const char* user);
