// The Internet link: bringing it up (dial on demand) and down.
//
// The link goes down (g_link_requested 0) -> requested (the first
// net_go_online of an online period; dialled when dial-on-demand is on) ->
// up (g_link_up 1, unless the dial failed: then every connection of the
// period fails without dialling again) -> down at net_go_offline.
#pragma once
#include <atomic>
#include <cstdint>

// Set by the first net_go_online of an online period, cleared by
// net_go_offline; changed under g_link_lock.
extern std::atomic<int32_t> g_link_requested;
// 1 while the link is up.
extern std::atomic<uint8_t> g_link_up;

// Starts (or joins) an online period: g_sock_timeout becomes io_timeout
// seconds (the connect time-out is kept beside it). On the period's first
// call, with want_dial, dial_fn dials: when it gives 0 the result is 0 and
// the link stays down; otherwise the link is up. Every other call gives 1;
// callers then look at g_link_up. Clients call it whenever g_link_up is 0
// and fail their connection when it is still 0 afterwards.
int net_go_online(int connect_timeout, int io_timeout, int want_dial, int (*dial_fn)());
// Ends the online period: with want_hangup and a requested link hangup_fn
// runs; then the link is down. Only main calls it, when no thread uses the
// link.
void net_go_offline(int want_hangup, void (*hangup_fn)());
// Removes "noconn" in the co-operating mailer's semaphore directory, runs
// the program "dial" of the configuration directory (by its absolute path,
// never through PATH) and waits for it. When the script created "noconn"
// the dial failed: message 498, the file is removed, 0. Else 1.
int net_dial_hook();
// Runs the program "hangup" of the configuration directory and waits.
void net_hangup_hook();
