// Posting to a mailing list: who may post (members, non-members, the
// moderator), the copy every receiving member gets (From, Reply-To and
// Sender rewritten as the list says, "Mailing-list:" added, the list's
// header and footer texts around the body), the archive, and the
// collection of the next digest; and sending that digest.
#pragma once
#include <string>

#include "services/list_rec.h"

// Results of list_post.
enum ListPostResult : int {
  LIST_POSTED = 0,     // distributed (or a bounce passed on)
  LIST_BOUNCE_TO_POSTMASTER = 1,  // a bounce for a list without bounce address
  LIST_REFUSED = 2,    // refused, or sent to the moderator
  LIST_FAILED = 3,     // the message could not be read or the copy not made: try again later
};

// Posts the spool message at msg_path. sender: the envelope sender (empty
// for a bounce; null: none). user_data: the gateway's intake, which has
// checked the poster itself. resend: the digest (or a message sent again):
// no rules, no archive, no collection, only the digest members get it.
ListPostResult list_post(const char* sender, MailListRecord* list, const std::string& msg_path, const ListEnv& env,
                         void* user_data, bool resend);

// Results of list_send_digest.
enum ListDigestResult : int { LIST_DIGEST_SENT = 0, LIST_DIGEST_NOTHING = 1, LIST_DIGEST_FAILED = 2 };
// Sends what was collected for the list's digest, then counts its issue
// on (written back).
ListDigestResult list_send_digest(MailListRecord* list, const ListEnv& env);

// The collection and its index of the list in the spool directory.
std::string list_digest_path(const MailListRecord& list, const ListEnv& env, const char* ext);
