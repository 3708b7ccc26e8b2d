/*
 * Puts the process-wide state in static storage, so each object holds its start value before main
 * runs. The flags that threads poll are atomics; the totals and status lines are plain memory and
 * rely on the locking and ownership rules of their declarations. The start values describe a
 * process in which nothing has been started yet.
 */
#include "core/sys_state.h"

std::atomic<int> g_stop_requested{0};

// 1 already means not running here; the mail services below start at 2, because their 1 is only a
// request.
std::atomic<int> g_bink_srv_stopped{0};
std::atomic<int> g_ftpd_stopped{0};
std::atomic<int> g_identd_stopped{0};
std::atomic<uint8_t> g_smtpd_state{SRV_STATE_STOPPED};
std::atomic<uint8_t> g_pop3d_state{SRV_STATE_STOPPED};
std::atomic<uint8_t> g_mta_state{SRV_STATE_STOPPED};
std::atomic<uint8_t> g_finger_state{SRV_STATE_STOPPED};

std::atomic<int> g_server_threads{0};

// One indivisible step: with 2 counted, two threads ending together still leave 0.
void sys_server_thread_done() { g_server_threads.fetch_sub(1); }

std::atomic<uint8_t> g_scheduler_stopped{1};
std::atomic<uint8_t> g_exit_requested{0};

std::atomic<uint8_t> g_mail_arrived{0};

uint32_t g_files_received = 0;
uint32_t g_bytes_received = 0;
uint32_t g_files_sent = 0;
uint32_t g_bytes_sent = 0;
uint32_t g_spool_written_count = 0;
uint32_t g_spool_sent_count = 0;
uint32_t g_news_count = 0;

time_t g_start_time = 0;

char g_status_lines[STATUS_LINE_COUNT][STATUS_LINE_SIZE] = {};

// These are not recursive: a thread must not lock one it already holds.
OsMutex g_after_send_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_queue_list_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_queue_number_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_queue_index_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_muser_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_route_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_msgid_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_netmail_number_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_recv_stats_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_sent_stats_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_link_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_session_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_log_window_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_history_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_daily_cb_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_gate_cfg_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_fix_text_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_mcfg_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_pop_before_smtp_lock = PTHREAD_MUTEX_INITIALIZER;
OsMutex g_news_count_lock = PTHREAD_MUTEX_INITIALIZER;
