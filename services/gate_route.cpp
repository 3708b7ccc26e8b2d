#include "services/gate_route.h"

int gate_route_inet(int, std::string*, const char*, const MailAccount*, const HdrNode*) { return 0; }
int gate_route_ftn(const MessageRecord&, int) { return 0; }
std::string gate_ftn_to_domain(const GateEntry&, const FtnAddr&, const char*) { return std::string(); }
bool gate_message_id(std::string*, const char*, const MessageRecord&, time_t) { return false; }
bool gate_reply_to_references(std::string*, const char*, const FtnAddr&) { return false; }
int gate_msgid_from_message_id(const char*, std::string*) { return 0; }
