// binkp: outgoing calls (the poll and send tasks of the task runner) and the
// listener with its answering sessions. The session itself (frames,
// handshake, transfers) is bink_session; this file puts it to work.
//
// Listener state: g_bink_srv_stopped (core/sys_state.h) is 0 while the
// listener runs and 1 when it is asked to stop or is not running;
// g_bink_srv_running is 1 while a listener instance exists, so that a second
// start only asks the running one to re-read its settings. Answering
// sessions are threads of their own and outlive the listener.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/cfg_nodes.h"
#include "core/cfg_server.h"
#include "core/os_thread.h"
#include "core/stats.h"

struct QueueNode;
struct TaskArg;

// Port of a host entry without its own ":port".
constexpr uint16_t BINK_DEFAULT_PORT = 24554;
// Answering sessions running at once; further callers wait in the
// listening socket's backlog until one ends.
constexpr int BINK_MAX_ANSWERING = 250;
// Console window slots of answering sessions (hot keys '1'..'9').
constexpr int BINK_SLOT_COUNT = 9;
constexpr int BINK_NO_SLOT = -1;
constexpr uint32_t BINK_THREAD_STACK = 40960;
// Language section of the listener's texts.
constexpr int BINK_LANG_SECTION = 2;
// Pause of the listener loop between two looks at the socket.
constexpr uint32_t BINK_LISTEN_SLEEP_MS = 50;

// Results of bink_call.
constexpr int BINK_CALL_DONE = 0;         // connected, the session ran
constexpr int BINK_CALL_ABORTED = 1;      // the operator aborted the connect
constexpr int BINK_CALL_UNREACHABLE = 2;  // no host of the list answered
constexpr int BINK_CALL_OFFLINE = 3;      // the Internet link could not be brought up

extern std::atomic<int> g_bink_srv_running;
extern std::atomic<int> g_bink_srv_reload;
extern std::atomic<int> g_bink_srv_active;
// The listener's settings while it runs (null otherwise).
extern BinkServerConfig* g_bink_srv_cfg;
// The port the listening socket is bound to (0: none).
extern std::atomic<uint16_t> g_bink_srv_port;
// The listener's clock for the midnight trim of the history file
// (time(nullptr) unless a test sets another).
using BinkClock = time_t (*)();
extern BinkClock g_bink_clock;
// Texts of language section 2, loaded once by the first listener start.
extern char* g_bink_texts_blob;
extern char** g_bink_texts;
extern uint32_t g_bink_text_count;

// Built by the listener for each accepted connection, freed by the
// answering thread with everything it points to.
// The settings are copied by the listener when it accepts, so that a
// session never reads the listener's record while a reload rewrites it or
// after the listener has freed it.
struct ServerConnArg {
  int* socket;                  // the accepted socket
  sockaddr_in* peer;            // copy of the peer's IPv4 address
  int* slot;                    // window slot number, or null: no slot
  BinkServerConfig* settings;   // private copy of the listener's settings
};

// The window slots: a slot is free (null), taken (BINK_SLOT_TAKEN) or holds
// the session's window. Guarded by their own mutex: the listener takes
// slots, answering threads give them back.
extern void* const BINK_SLOT_TAKEN;
extern void* g_bink_slots[BINK_SLOT_COUNT];
extern std::atomic<int> g_bink_slots_changed;
// Takes the first free slot: its number, or BINK_NO_SLOT when all are taken.
int bink_slot_take();
// Stores a window (or BINK_SLOT_TAKEN) in a taken slot.
void bink_slot_set(int slot, void* window);
// Frees a slot and marks the slots changed.
void bink_slot_free(int slot);

// The session functions the calls and the answering threads run; they close
// the socket. Pointers so that the listener and the tasks can be driven by
// another session body (bink_session by default).
//   answer: window or null, socket, a private copy of the listener's
//           settings, the history record to fill.
//   call:   window or null, socket, the node's link, password ("-" for
//           none), node, selected queue or null, history record.
using BinkAnswerFn = int (*)(void* window, int socket, const BinkServerConfig* settings, HistoryRecord* history);
using BinkCallFn = int (*)(void* window, int socket, const BinkLink* link, const char* password, NodeRecord* node,
                           QueueNode* queue, HistoryRecord* history);
extern BinkAnswerFn g_bink_answer_session;
extern BinkCallFn g_bink_call_session;

// ---- calls ----

// The host text of a link (60 bytes, NUL-terminated within them or not) as
// a string for the connect: at most 59 characters.
void bink_link_hosts(const BinkLink& link, char out[61]);
// Connects to the first host of the link's list that answers; entries
// without ":port" use default_port. net_connect_list's result (0 connected,
// 1 aborted, 2 nothing could be started, 3 none answered).
int bink_connect(int* fd, void* window, const BinkLink& link, uint16_t default_port);
// One outgoing session: brings the link up, connects, runs the session and
// records its history. One of the BINK_CALL_ results.
int bink_call(void* window, BinkLink* link, const char* password, NodeRecord* node, QueueNode* queue);
// The work of the two task bodies. bink_poll_node: the node of that index
// (fetch link a BinkLink) is called within its online hours, without a
// queue. bink_send_queue: the task's queue's node (send link a BinkLink) is
// called within its hours with the next selectable queue of its first
// address, starting at the task's own; closed hours clear the node's
// selected-for-sending flag. window_slot is the task's kept window (may be
// null), window_no its slot number.
void bink_poll_node(uintptr_t node_index, void** window_slot, uint8_t window_no);
void bink_send_queue(QueueNode* own, void** window_slot, uint8_t window_no);

// Task bodies (sessions/bink_task.cpp, which only the program links: the
// task runner belongs to it): LinkKind 4 of the fetch cycle and LinkKind 8
// of the send cycle (data = node index) / LinkKind 4 of the send cycle
// (data = the task's QueueNode pointer).
void* bink_poll_task(void* task_arg);
void* bink_send_task(void* task_arg);
// Registers the two bodies with the task runner (fetch 4, send 4 and 8).
bool bink_register_tasks();
// The password a call presents: the session password when the node has a
// secrets record with a non-empty one, else "-".
const char* bink_call_password(const NodeRecord* node);
// Opens the calling session's console window into *slot.
void* bink_window(void** slot, int slot_no);

// ---- the listener ----

// Reads the listener's settings from "<dir>/server.kov" (249 bytes at 81):
// true when they were read whole.
bool bink_read_server_config(const char* dir, BinkServerConfig* out);
// Thread routines (os_thread_start). The listener takes no argument and
// ends with sys_server_thread_done; an answering thread takes a
// ServerConnArg.
void* bink_listener_thread(void* unused);
void* bink_answer_thread(void* conn_arg);

// ---- console ----
// The session and listener windows through the console (core/con.h): with
// the console off no window opens and no key is read.
enum BinkUiWindow : int {
  BINK_UI_CALL = 0,      // calling session: rows 2-18, view rows 12-16
  BINK_UI_LISTENER = 1,  // the listener: hot key F3, group 2
  BINK_UI_ANSWER = 2,    // answering session: view rows 14-16, group 2
};
void* bink_ui_open(BinkUiWindow kind, int slot);
void bink_ui_text(void* window, int row, int col, const char* text);
int bink_ui_key(void* window);
void bink_ui_popup(const char* text);
