// The e-mail send task (LinkKind 2): takes the queues of the nodes that
// send through one account, one after the other, and drives each through
// the queue session engine with the encoder's callbacks.
//
// Kept apart from the encoder: it is the task body the runner starts, and
// the encoder's tests drive the encoder without it.
#include <cstdlib>

#include "core/cfg_general.h"
#include "core/con.h"
#include "core/log.h"
#include "core/stats.h"
#include "fido/mif_sem.h"
#include "fido/q_scan.h"
#include "mailxport/menc_send.h"
#include "mailxport/smtp.h"

// The connection must come from new, as menc_send_task makes it, because it is released with
// delete after smtpc_close.
void menc_send_cleanup(void* smtp_conn) {
  auto* conn = static_cast<SmtpConn*>(smtp_conn);
  if (conn == nullptr) return;
  smtpc_close(conn);
  delete conn;
}

bool menc_register_task() {
  return task_register_kind(LINK_MAIL, g_fetch_task_routines[LINK_MAIL], g_fetch_task_cleanups[LINK_MAIL], menc_send_task,
                            menc_send_cleanup);
}

// Serves its own queue entry first, then further ones of the same account mask, with one
// MailSendCtx carrying account, connection, batch file and history throughout. Once
// task_body_begin has succeeded, each way out deletes the context and calls task_body_end.
void* menc_send_task(void* p) {
  auto* arg = static_cast<TaskArg*>(p);
  if (!task_body_begin(arg, TASK_PROLOGUE_RUN_AS)) return nullptr;
  auto* own = reinterpret_cast<QueueNode*>(arg->data != nullptr ? *arg->data : 0);
  MailSendCtx* ctx = new MailSendCtx{};
  MailLink* link = menc_queue_link(own);
  uint32_t mask = link != nullptr ? link->account_mask : 0;
  int account = menc_account_index(mask, g_cfg.account_count);
  if (account < 0 || g_cfg.accounts == nullptr) {
    delete ctx;
    task_body_end(arg);
    return nullptr;
  }
  ctx->account = &g_cfg.accounts[account];
  void* window = arg->window != nullptr ? *arg->window : nullptr;
  // A window made here is stored back in the slot, so a later task finding it there does not
  // create a second one.
  if (arg->window != nullptr && window == nullptr && g_console_on.load()) {
    window = menc_status_window_create(arg->window_no != nullptr ? *arg->window_no : 0, msg(377).c_str(),
                                       msg(378).c_str());
    *arg->window = window;
  }
  uint8_t type = uint8_t(cfg_account_type(*ctx->account));
  if (type == MAT_POP3 || type == MAT_MBOX) {
    // A connection left in the session slot by an earlier task is taken over; a new one is put
    // there for the next.
    auto* conn = arg->session != nullptr ? static_cast<SmtpConn*>(*arg->session) : nullptr;
    if (conn == nullptr) {
      conn = new SmtpConn{};
      conn->log = log_write;
      if (arg->session != nullptr) *arg->session = conn;
    }
    // Set on a reused connection too, since it may still hold an earlier task's window.
    conn->window = window;
    ctx->smtp = conn;
  }

  TransferCallbacks cb{menc_begin_file, menc_encode_block, menc_send_file, menc_abort_file, ctx};
  NodeRecord* served = nullptr;
  QueueNode* cursor = own;
  bool any = q_select_next(QSEL_ACCOUNT | QSEL_AT_CURSOR, &cursor, &mask) != 0;
  while (any && cursor != nullptr) {
    QueueNode* q = cursor;
    ctx->queue = q;
    // Declared without an initializer ahead of the goto: C++ forbids jumping past an initialized
    // variable.
    int result;
    // Lock and history record span consecutive queues of one node. For nodes A, A, B, A is locked
    // once, then unlocked and its history appended before B is locked.
    if (q->node != served) {
      if (served != nullptr) {
        mif_node_unlock(served);
        stats_history_append(g_cfg.history_out_file, &ctx->history);
      }
      served = q->node;
      if (served != nullptr && mif_node_lock(served) != 1) {
        // Cleared so that neither the next node change nor the code after the loop unlocks a node
        // that was never locked.
        served = nullptr;
        q_finish(q, QS_RESULT_ALL_FAILED);
        goto next;
      }
      stats_history_make(&ctx->history, g_cfg.task_number, served);
    }
    result = q_send_all(q, window, 5, &cb, nullptr);
    // An open join group must go out before q_finish, so that its failure still counts in this
    // queue's result.
    if (menc_flush_joined(window, ctx) != 0) result = q_merge_result(result, 1);
    q_finish(q, result);
  next:
    if (!(q->flags & QN_EQUAL_NEXT)) break;
    any = q_select_next(QSEL_ACCOUNT, &cursor, &mask) != 0;
  }
  if (served != nullptr) {
    mif_node_unlock(served);
    stats_history_append(g_cfg.history_out_file, &ctx->history);
  }
  // Whatever a failed queue left behind goes.
  menc_abort_file(1, nullptr, ctx);
  if (g_menc_channel.end_task != nullptr) {
    g_menc_channel.end_task(ctx);
  } else if (ctx->batch_file != nullptr) {
    if (type == MAT_PACKET) {
      const uint8_t end[2] = {0, 0};
      // A short write does not skip the close, because fio_close stands on the left of the &&.
      bool ok = fio_write(end, 1, 2, ctx->batch_file) == 2;
      // A packet that did not reach the disk whole is not handed on.
      ok = fio_close(ctx->batch_file) == 0 && ok;
      if (ok && ctx->packet_path != nullptr) ob_attach_dispatch(ctx->packet_path, ctx->account->fido_gateway);
    } else {
      fio_close(ctx->batch_file);
    }
    ctx->batch_file = nullptr;
  }
  std::free(ctx->packet_path);
  ctx->packet_path = nullptr;
  // With a session slot the connection outlives the task and is left to the send-cycle clean-up.
  if (arg->session == nullptr && ctx->smtp != nullptr) menc_send_cleanup(ctx->smtp);
  delete ctx;
  task_body_end(arg);
  return nullptr;
}
