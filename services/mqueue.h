// The delivery queue of the mail server: an in-memory list of spool
// numbers, each due at the time its "N.sts" names, and up to
// SmtpServerConfig.delivery_slots deliveries (mta_deliver_thread) at
// once, one per due message. The queue is rebuilt from the spool (every
// "N.dlv" that has its "N.msg") each time its thread starts, so a message
// survives any stop or crash in the spool and is delivered then. Every
// 300 s the queue also starts the pickups (services/mpickup.h).
//
// Locks: g_mta_queue_lock guards the job list and the slots (a job runs
// in one slot only, a number is queued once); the unreachable hosts have a
// lock of their own. The queue thread wakes as soon as a job is queued or
// a slot frees, and at least once a second.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Puts a spool number on the queue (nothing while the queue is not
// running; the message then waits in the spool for the next start). Its
// "N.sts" gives the time and the attempts; a missing one is written with
// now + 5 s and no attempts.
void mta_enqueue(uint32_t number);
void* mta_queue_thread(void* unused);
// Whether the queue thread runs (its state is running).
bool mta_queue_running();

// True when path (without a trailing '/') is an existing directory; else
// logs what is wrong (section 1 texts 0 and 1, `what` naming the
// directory) to the main log and the mail log.
bool mta_check_dir(uint32_t what, const char* path);

// Hosts that could not be reached are skipped for unreachable_minutes.
void mta_unreachable_add(const std::string& host);
bool mta_unreachable_test(const std::string& host);
void mta_unreachable_purge();

// What a delivery reports back to the queue as it ends.
enum MtaJobEnd : int {
  MTA_JOB_DONE = 0,     // delivered, bounced or dropped: the files are gone
  MTA_JOB_RETRY = 1,    // the spool holds what is left; due again at `next`
  MTA_JOB_AGAIN = 2,    // untouched (the queue stops): due as it was
  MTA_JOB_SKIPPED = 3,  // cannot be read: left in the spool, off the queue until the next start
};
// Called by the delivery of the job in `slot`.
void mta_job_finished(int slot, uint32_t number, MtaJobEnd end, int32_t next, int16_t attempts);

// The numbers on the queue (tests).
std::vector<uint32_t> mta_queued_numbers();
