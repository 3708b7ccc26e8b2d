// Where the layers below the services reach the mail server: the mail
// intake (the own store's reader, whether the servers run) and the output
// channel of account type 11 (new messages in the spool). main fills
// their hook tables once at start-up.
#pragma once
#include <cstdint>
#include <string>

struct FileHandle;

void mserv_install_hooks();

// Whether the SMTP server, the POP3 server and the delivery queue are all
// stopped.
bool mserv_servers_stopped();

// The output channel's spool messages: begun under a new number, committed
// with their envelope and queued, or dropped.
FileHandle* mserv_spool_begin(uint32_t* number, std::string* path);
bool mserv_spool_commit(uint32_t number, FileHandle* msg, const std::string& envelope);
void mserv_spool_abort(uint32_t number, FileHandle* msg);
