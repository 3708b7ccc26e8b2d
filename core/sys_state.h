// Run-time state that main shares with the threads and the subsystems: the
// global stop flag, the published states of the servers, the totals of a
// processing cycle, the status lines of the servers and the fixed set of
// global mutexes.
//
// It lives in the core library (not with main) because the subsystems below
// main read and write it.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/os_thread.h"

// The global stop flag polled by every listener, session, task and the
// scheduler: 0 while running, 1 from the first signal or from the exit
// clean-up (and while a restart stops the servers).
extern std::atomic<int> g_stop_requested;

// Listener states: 0 running, 1 stop requested or not running.
extern std::atomic<int> g_bink_srv_stopped;
extern std::atomic<int> g_ftpd_stopped;
extern std::atomic<int> g_identd_stopped;
// Mail-service states: 0 running, 1 stop requested, 2 stopped.
constexpr uint8_t SRV_STATE_RUNNING = 0;
constexpr uint8_t SRV_STATE_STOP = 1;
constexpr uint8_t SRV_STATE_STOPPED = 2;
extern std::atomic<uint8_t> g_smtpd_state;
extern std::atomic<uint8_t> g_pop3d_state;
extern std::atomic<uint8_t> g_mta_state;
extern std::atomic<uint8_t> g_finger_state;

// Server threads started by main that have not ended yet. main counts a
// thread before it starts it; every server thread routine calls
// sys_server_thread_done as its very last act, after which it touches no
// configuration. A restart and the exit clean-up wait for the count to
// reach 0 before they free the configuration.
extern std::atomic<int> g_server_threads;
void sys_server_thread_done();

// Set by the scheduler thread as it ends (cleared by main before it starts
// one).
extern std::atomic<uint8_t> g_scheduler_stopped;
// Set by a key handler of any window (Alt-X and the like) to ask the
// scheduler for the exit; the scheduler clears it.
extern std::atomic<uint8_t> g_exit_requested;

// FidoNet mail arrived during this run (set by inbound processing in task
// threads; read and cleared between passes).
extern std::atomic<uint8_t> g_mail_arrived;

// Run totals, changed under g_recv_stats_lock / g_sent_stats_lock by the
// statistics functions and read by main after a task set has ended.
extern uint32_t g_files_received;
extern uint32_t g_bytes_received;
extern uint32_t g_files_sent;
extern uint32_t g_bytes_sent;
// Mails written to the pickup spool, spooled mails sent by the SMTP spool
// task, news articles handled (under g_news_count_lock).
extern uint32_t g_spool_written_count;
extern uint32_t g_spool_sent_count;
extern uint32_t g_news_count;

// The time sys_runtime_init last ran.
extern time_t g_start_time;

// One status line per server, in this order; each server thread writes only
// its own.
constexpr int STATUS_FTPD = 0;
constexpr int STATUS_BINKP = 1;
constexpr int STATUS_IDENTD = 2;
constexpr int STATUS_SMTPD = 3;
constexpr int STATUS_POP3D = 4;
constexpr int STATUS_FINGER = 5;
constexpr int STATUS_LINE_COUNT = 6;
constexpr int STATUS_LINE_SIZE = 60;
extern char g_status_lines[STATUS_LINE_COUNT][STATUS_LINE_SIZE];

// The global mutexes, one per shared resource. They are statically
// initialised, so they exist before any thread and are never destroyed.
// g_unique_counter_lock (core/util.h) and g_log_file_lock (core/log.h)
// belong to the same set.
extern OsMutex g_after_send_lock;
extern OsMutex g_queue_list_lock;
extern OsMutex g_queue_number_lock;
extern OsMutex g_queue_index_lock;
extern OsMutex g_muser_lock;
extern OsMutex g_route_lock;
extern OsMutex g_msgid_lock;
extern OsMutex g_netmail_number_lock;
extern OsMutex g_recv_stats_lock;
extern OsMutex g_sent_stats_lock;
extern OsMutex g_link_lock;
extern OsMutex g_session_lock;
extern OsMutex g_log_window_lock;
extern OsMutex g_history_lock;
extern OsMutex g_daily_cb_lock;
extern OsMutex g_gate_cfg_lock;
extern OsMutex g_fix_text_lock;
extern OsMutex g_mcfg_lock;
extern OsMutex g_pop_before_smtp_lock;
extern OsMutex g_news_count_lock;
