// The task bodies of the directory link, as the task runner (and the FTP
// server, for a peer linked to one of its users) starts them.
#include "core/cfg_general.h"
#include "core/os_time.h"
#include "core/task.h"
#include "fido/inb.h"
#include "fido/mif_sem.h"
#include "fido/q_sess.h"
#include "sessions/dlink.h"

namespace {

// The prologue flags of both bodies: they work in the peer's directory,
// never as root.
constexpr unsigned DLINK_PROLOGUE = TASK_PROLOGUE_RUN_AS | 0x01;

// One queue through the callbacks, as q_send_all does it, with the file
// flags of the starter.
int send_queue(QueueNode* q, void* window, const TransferCallbacks* cb, unsigned file_flags) {
  int acc = QS_RESULT_NONE;
  int prev = QF_RESULT_SENT;
  while (QueueRecord* r = q_next_file(q, (prev != QF_RESULT_SENT ? 1u : 0u) | file_flags, nullptr)) {
    os_sleep_ms(1, 2);
    int fr = q_send_file(r, q, window, DLINK_PROGRESS_ROW, cb);
    acc = q_merge_result(acc, fr);
    q_after_send(r, q, fr);
    prev = fr;
  }
  return acc;
}

// The session's context from the link: the directory, the window with
// the settings shown.
void begin_session(DlinkCtx* ctx, TaskArg* arg, const NodeRecord* node, const DirLink& link, int direction) {
  ctx->direction = direction;
  ctx->dir = link.link_dir;
  if (ctx->dir.back() != '/') ctx->dir += '/';
  ctx->window = dlink_window(arg->window, direction, arg->window_no != nullptr ? *arg->window_no : 0);
  dlink_show_settings(ctx->window, node, link);
}

}  // namespace

void* dlink_send_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  auto* own = reinterpret_cast<QueueNode*>(arg->data != nullptr ? *arg->data : 0);
  // The runner has marked its tasks running; the FTP server hands over a
  // queue it has selected already and wants it sent whatever its filters.
  bool by_runner = task_state_load(*arg->task) != TASK_PENDING;
  // A queue the FTP server handed over selected is finished here whatever
  // happens, so that it is never left locked.
  QueueNode* handed = by_runner ? nullptr : own;
  if (!task_body_begin(arg, DLINK_PROLOGUE)) {
    if (handed != nullptr) q_finish(handed, QS_RESULT_ALL_FAILED);
    return nullptr;
  }
  NodeRecord* node = own != nullptr ? own->node : nullptr;
  DirLink link;
  if (!dlink_load_link(node, DLINK_SEND, &link) || node->aka_count == 0 || node->akas == nullptr) {
    if (handed != nullptr) q_finish(handed, QS_RESULT_ALL_FAILED);
    task_body_end(arg);
    return nullptr;
  }
  DlinkCtx ctx;
  begin_session(&ctx, arg, node, link, DLINK_SEND);

  if (dlink_before_transfer(link, node, DLINK_SEND, ctx.window)) {
    if (mif_node_lock(node) == 1) {
      HistoryRecord h;
      stats_history_make(&h, g_cfg.task_number, node);
      ctx.history = &h;
      if (dlink_open_dir(&ctx)) {
        dlink_clean_temp(&ctx);
        TransferCallbacks cb{dlink_open_dest, dlink_write, dlink_close, dlink_abort, &ctx};
        FtnAddr first = node->akas[0];
        QueueNode* cursor = own;
        bool any = by_runner ? q_select_next(QSEL_ADDR | QSEL_AT_CURSOR, &cursor, &first) == 1 : cursor != nullptr;
        unsigned next_flags = by_runner ? QSEL_ADDR : QSEL_ADDR | QSEL_ANY_NODE;
        unsigned file_flags = by_runner ? 0u : QNF_NO_FILTERS;
        while (any && cursor != nullptr) {
          QueueNode* q = cursor;
          if (q == handed) handed = nullptr;
          q_finish(q, send_queue(q, ctx.window, &cb, file_flags));
          if (!(q->flags & QN_EQUAL_NEXT)) break;
          any = q_select_next(next_flags, &cursor, &first) == 1;
        }
      }
      if (h.bytes_sent != 0) stats_history_append(g_cfg.history_out_file, &h);
      mif_node_unlock(node);
    }
    dlink_after_transfer(link);
  }
  if (handed != nullptr) q_finish(handed, QS_RESULT_ALL_FAILED);
  dlink_ctx_close(&ctx);
  task_body_end(arg);
  return nullptr;
}

void* dlink_fetch_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, DLINK_PROLOGUE)) return nullptr;
  uintptr_t index = arg->data != nullptr ? *arg->data : UINTPTR_MAX;
  NodeRecord* node = g_cfg.nodes != nullptr && index < g_cfg.node_count ? &g_cfg.nodes[index] : nullptr;
  DirLink link;
  if (!dlink_load_link(node, DLINK_COLLECT, &link)) {
    task_body_end(arg);
    return nullptr;
  }
  DlinkCtx ctx;
  begin_session(&ctx, arg, node, link, DLINK_COLLECT);

  if (dlink_before_transfer(link, node, DLINK_COLLECT, ctx.window)) {
    HistoryRecord h;
    stats_history_make(&h, g_cfg.task_number, node);
    ctx.history = &h;
    if (dlink_open_dir(&ctx)) {
      void* state = nullptr;
      inb_process_session(node, &state, &ctx, dlink_fetch_next, dlink_fetch_done);
    }
    if (h.bytes_received != 0) stats_history_append(g_cfg.history_in_file, &h);
    dlink_after_transfer(link);
  }
  dlink_ctx_close(&ctx);
  task_body_end(arg);
  return nullptr;
}

bool dlink_register_tasks() {
  return task_register_kind(LINK_DIR, dlink_fetch_task, nullptr, dlink_send_task, nullptr);
}
