// The list robot: commands by mail. It reads the subject and each body
// line of a mail as a command (subscribe, unsubscribe, help, list,
// confirm, password, users, digest, undigest), carries them out on the
// lists it finds through the back-end, and answers the sender with one
// reply that echoes every line it read. Owner commands (subscribing or
// removing another address, the member list) need the list's password
// earlier in the same mail, from the owner's login address.
//
// A robot answers people only: mail from a list (Mailing-list:), from
// this robot itself (X-Listserv: naming it), a bounce (empty sender) and
// whatever RFC 3834 marks as sent by a machine is never answered, so two
// robots cannot keep each other busy; its own replies carry
// "Auto-Submitted: auto-replied".
#pragma once
#include <cstddef>
#include <string>

#include "services/list_rec.h"

// The command words (prefixes, any case) and their codes.
enum ListCommandCode : int {
  LC_SUBSCRIBE = 0,
  LC_UNSUBSCRIBE = 1,
  LC_HELP = 2,
  LC_LIST = 3,
  LC_CONFIRM = 4,
  LC_PASSWORD = 5,
  LC_USERS = 6,
  LC_DIGEST = 7,
  LC_UNDIGEST = 8,
  LC_NONE = -1,
};
// The code of a command line and where its arguments start.
ListCommandCode list_match_command(const std::string& line, size_t* args_at);

// Most command lines one mail may carry; the rest is not read.
constexpr int LIST_ROBOT_MAX_LINES = 100;

// Answers the commands of the spool message at msg_path. sender: the
// envelope sender (null: take it from the From header). With help_always,
// a mail in which no command was recognised gets the help text. False only
// when the message could not be read (it is tried again later).
bool list_robot(const char* sender, const std::string& msg_path, const ListEnv& env, bool help_always);

// A notice from the robot to one address: subject, the text (CR LF line
// ends), and, when given and readable, a file before it. False when it
// could not be made.
bool list_notice(const ListEnv& env, const std::string& to, const std::string& subject, const std::string& text,
                 const std::string& file_first = "");

// The line as the log and the reply show it: a password argument masked.
std::string list_masked_line(const std::string& line);
