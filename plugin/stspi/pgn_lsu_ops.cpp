// LSU operations: walking a server's LSUs with a list handle, labelling an
// LSU, its properties in the version-9 and version-11 layouts, its
// replication partners and its retention (WORM) properties. Each is one or
// a few OST messages on the server handle's connection; nothing here keeps
// state between calls.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/common/pgn_base.h"
#include "plugin/common/pgn_identity.h"
#include "plugin/common/pgn_log.h"
#include "plugin/messages/ost_defcopy.h"
#include "plugin/stspi/pgn_entry.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_reply.h"
#include "plugin/stspi/pgn_workers.h"

namespace {

// The appliance's "no more entries" (MI_STS_ENOENT): a walk's normal end.
constexpr uint32_t kMiStsEnoent = MI_STS_BASE + 13;

// One exchange on the handle: the message layer's result, and *reply the
// decoded record when one came (valid until the handle's next message).
template <typename Reply>
ostLibError_t Exchange(server_handle_t* sh, ost_message msg, void* request, const Reply** reply) {
  void* raw = nullptr;
  const ostLibError_t sent = pgn_sh_send(sh, msg, request, &raw);
  *reply = sent == OST_LIB_OK ? static_cast<const Reply*>(raw) : nullptr;
  return sent;
}

// The LSU operations word their send and missing-reply lines each their own
// way; a non-zero status is only mapped (the EXIT line tells it).
// `send_failed` takes the library's error text; `null_line` is the whole
// line for a missing reply.
template <typename Reply>
pgn_error_t Outcome(void* lh, ostLibError_t sent, const Reply* reply, const char* send_failed,
                    const char* null_line) {
  if (sent != OST_LIB_OK) {
    PGN_LOG(PGN_LOG_ERROR, lh, send_failed, getOstLibErrStr(sent));
    return ostLibErrToStsErr(static_cast<int>(sent));
  }
  if (reply == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "%s", null_line);
    return PGN_ESOCKET;
  }
  return ostServerErrortoStsErr(static_cast<uint32_t>(reply->status));
}

// The checks the by-name operations begin with.
pgn_error_t CheckHandle(void* lh, const server_handle_t* sh) {
  if (sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server handle is Null\n");
    return PGN_EINVAL;
  }
  if (sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server Handle has no Connection object\n");
    return PGN_EINVAL;
  }
  return PGN_OK;
}

// Used bytes as a whole percentage of the capacity. An LSU reported with
// no capacity counts as 0% instead of dividing by zero, and a used figure
// far beyond the capacity stays within an int.
int UsedPercent(uint64_t capacity, uint64_t used) {
  if (capacity == 0) return 0;
  const double p = static_cast<double>(used) * 100.0 / static_cast<double>(capacity);
  return p >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(p);
}

// Fills the version-9 or version-11 information from the reply: the server
// name, the five counters in the order the appliance sends them (capacity
// first, used bytes third) and the definition. The leading word of the
// version-11 information is the host's and stays untouched.
template <typename Info>
void CopyCounters(const Info& m, sts_uint64_t counters[5]) {
  counters[0] = m.capacity;
  counters[1] = m.lsu_stat1;
  counters[2] = m.used;
  counters[3] = m.lsu_stat3;
  counters[4] = m.lsu_stat4;
}

void CopyInfo(const ost_lsu_info& m, sts_lsu_info_v9_t* info) {
  pgn_strlcpy(info->lsu_server, m.lsu_server != nullptr ? m.lsu_server : "",
              sizeof(info->lsu_server));
  CopyCounters(m, info->lsu_counters);
  ost_lsu_def d = m.lsu_def;
  ostCopyLsuDef(&info->lsu_def, &d, OST_COPY_TO_HOST);
}

void CopyInfo(const ost_lsu_info_v11& m, sts_lsu_info_v11_t* info) {
  pgn_strlcpy(info->u.lsu_v11.lsu_server, m.lsu_server != nullptr ? m.lsu_server : "",
              sizeof(info->u.lsu_v11.lsu_server));
  CopyCounters(m, info->u.lsu_v11.lsu_counters);
  ost_lsu_def_v11 d = m.lsu_def;
  ostCopyLsuDefV11(&info->u.lsu_v11.lsu_def, &d, OST_COPY_TO_HOST);
}

// One algorithm for both layouts: `Reply` is the message's reply record.
template <typename Reply, typename Info>
int GetLsuProps(const char* fn, const stsp_lsu_t* lsu, Info* info, ost_message msg,
                const char* debug_fmt, const char* send_failed) {
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_lsu_log_handle(lsu);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, fn, "lsu=%s, sh=%p", lsu->sl_lsu_name, static_cast<void*>(sh)) !=
      0) {
    return PGN_EINIT;
  }
  pgn_error_t rc = CheckHandle(lh, sh);
  if (rc == 0) {
    char name[STS_MAX_LSUNAME];
    pgn_strlcpy(name, lsu->sl_lsu_name, sizeof(name));
    PGN_LOG(PGN_LOG_DEBUG, lh, debug_fmt, name);
    ost_lsu_name_req req = {name};
    const Reply* reply = nullptr;
    const ostLibError_t sent = Exchange(sh, msg, &req, &reply);
    rc = Outcome(lh, sent, reply, send_failed, "Reply with LSU properties is NULL\n");
    if (rc == 0) {
      CopyInfo(reply->lsu, info);
      const char* server = reply->lsu.lsu_server != nullptr ? reply->lsu.lsu_server : "";
      PGN_LOG(PGN_LOG_DEBUG, lh, "LSU (%s/%s) Capacity: %lld, Used: %lld (%d%%)\n", server, name,
              static_cast<long long>(reply->lsu.capacity), static_cast<long long>(reply->lsu.used),
              UsedPercent(reply->lsu.capacity, reply->lsu.used));
    }
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) lsu=%s, sh=%p\n", fn,
          getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(sh));
  return rc;
}

// Where the replication walk puts the records of one type.
struct ReplSlots {
  sts_lsu_repl_prop_t* slots;
  sts_uint32_t count;
  sts_uint32_t filled = 0;
  uint64_t dropped = 0;
};

// Stores a record in the next free slot, with the plug-in's prefix on its
// server name. The host's array holds `count` records: one beyond it is
// counted as dropped, never written.
void Store(void* lh, ReplSlots* s, const ost_lsu_repl_prop& m) {
  if (s->filled >= s->count) {
    ++s->dropped;
    return;
  }
  sts_lsu_repl_prop_t* slot = &s->slots[s->filled++];
  ost_lsu_repl_prop p = m;
  ostCopyLsuReplProp(slot, &p, OST_COPY_TO_HOST);
  pgn_vendor_prefix_fixup(lh, slot->lrp_server);
}

}  // namespace

int pgn_open_lsu_list(server_handle_t* sh, const sts_lsu_def_fields_t* def, stsp_lsu_list** out) {
  static const char kFn[] = "pgn_open_lsu_list";
  void* lh = pgn_sh_log_handle(sh);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "sh=%p, lsudef=%p", static_cast<void*>(sh),
                static_cast<const void*>(def)) != 0) {
    return PGN_EINIT;
  }
  *out = nullptr;
  auto exit = [&](pgn_error_t rc) {
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
            "EXIT %s: (%s:%d) sh=%p, lsudef=%p, lsu_list_handle=%p\n", kFn, getStsErrStr(rc), rc,
            static_cast<void*>(sh), static_cast<const void*>(def), static_cast<void*>(*out));
    return rc;
  };
  auto* list = static_cast<stsp_lsu_list*>(calloc(1, sizeof(stsp_lsu_list)));
  if (list == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Memory Allocation for LSU handle failed\n");
    return exit(PGN_EMALLOC);
  }
  ost_open_lsu_list_req req;
  memset(&req, 0, sizeof(req));
  if (ostAllocLsuDef(&req.lsu_def) != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Can't allocate lsu def.\n");
    free(list);
    return exit(PGN_EMALLOC);
  }
  if (def != nullptr) {
    sts_lsu_def_fields_t local = *def;
    ostCopyLsuDef(&local, &req.lsu_def, OST_COPY_TO_MSG);
  }
  req.all_lsus = def == nullptr ? 1 : 0;
  PGN_LOG(PGN_LOG_DEBUG, lh, "Send ost_open_lsu_list_request with all_lsus=%d\n", req.all_lsus);
  const ost_value_reply* reply = nullptr;
  const ostLibError_t sent = Exchange(sh, OST_OPEN_LSU_LIST, &req, &reply);
  ostFreeLsuDef(&req.lsu_def);
  const pgn_error_t rc = Outcome(lh, sent, reply, "Message Send(OST_OPEN_LSU_LIST) Failed:%s\n",
                                 "Reply for OST_OPEN_LSU_LIST is NULL\n");
  if (rc != 0) {
    free(list);
    return exit(rc);
  }
  inc_OSTHandleCount();
  PGN_LOG(PGN_LOG_DEBUG, lh, "lsulistreply->lsulist_handle=%llx\n",
          static_cast<unsigned long long>(reply->value));
  list->sh = sh;
  list->list_id = reply->value;
  *out = list;
  return exit(0);
}

int pgn_close_lsu_list(stsp_lsu_list* list) {
  static const char kFn[] = "pgn_close_lsu_list";
  void* lh = pgn_lsu_list_log_handle(list);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsuListHandle=%p, sh=%p", static_cast<void*>(list),
                static_cast<void*>(list->sh)) != 0) {
    return PGN_EINIT;
  }
  ost_lsulist_handle_req req = {list->list_id};
  const ost_status_reply* reply = nullptr;
  const ostLibError_t sent = Exchange(list->sh, OST_CLOSE_LSU_LIST, &req, &reply);
  pgn_error_t rc = 0;
  if (sent != OST_LIB_OK || reply == nullptr) {
    rc = Outcome(lh, sent, reply, "Message(OST_CLOSE_LSU_LIST) Send Failed: %s\n",
                 "Reply for OST_CLOSE_LSU_LIST is NULL\n");
  } else if (reply->status != 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "LSU List Reply 0x%08X\n", static_cast<uint32_t>(reply->status));
    rc = ostServerErrortoStsErr(static_cast<uint32_t>(reply->status));
  }
  // A refused close leaves the list open and counted: the host may close
  // it again.
  if (rc == 0) {
    free(list);
    dec_OSTHandleCount();
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(rc), rc);
  return rc;
}

int pgn_list_lsu(stsp_lsu_list* list, char* name) {
  static const char kFn[] = "pgn_list_lsu";
  void* lh = pgn_lsu_list_log_handle(list);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsuListHandle=%p, sh=%p", static_cast<void*>(list),
                static_cast<void*>(list->sh)) != 0) {
    return PGN_EINIT;
  }
  ost_lsulist_handle_req req = {list->list_id};
  const ost_lsu_info_rep* reply = nullptr;
  const ostLibError_t sent = Exchange(list->sh, OST_LIST_LSU, &req, &reply);
  pgn_error_t rc = 0;
  if (sent != OST_LIB_OK) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Message(OST_LIST_LSU) Send Failed:%s\n", getOstLibErrStr(sent));
    rc = ostLibErrToStsErr(static_cast<int>(sent));
    PGN_LOG(PGN_LOG_ERROR, lh, "Received error(%x) from server, OST2STS=%x, returning %x to NBU\n",
            static_cast<unsigned>(sent),
            static_cast<unsigned>(ostServerErrortoStsErr(static_cast<uint32_t>(sent))),
            static_cast<unsigned>(rc));
  } else if (reply == nullptr) {
    rc = PGN_ENOENT;  // no reply ends the list
  } else {
    rc = ostServerErrortoStsErr(static_cast<uint32_t>(reply->status));
    if (rc == 0) {
      pgn_strlcpy(name, reply->lsu.lsu_def.lsu_name != nullptr ? reply->lsu.lsu_def.lsu_name : "",
                  STS_MAX_LSUNAME);
    }
  }
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsuListHandle=%p, lsuName=%s, sh=%p\n", kFn, getStsErrStr(rc), rc,
          static_cast<void*>(list), rc == 0 ? name : "", static_cast<void*>(list->sh));
  return rc;
}

int pgn_label_lsu(const stsp_lsu_t* lsu, const char* label) {
  static const char kFn[] = "pgn_label_lsu";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_lsu_log_handle(lsu);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, lsu_label=%s", lsu->sl_lsu_name, label) != 0) {
    return PGN_EINIT;
  }
  char name[STS_MAX_LSUNAME];
  char text[OST_LSU_LABEL_MAX];  // a longer label is sent as its first 63 characters
  pgn_strlcpy(name, lsu->sl_lsu_name, sizeof(name));
  pgn_strlcpy(text, label, sizeof(text));
  ost_label_lsu_req req = {name, text};
  const ost_status_reply* reply = nullptr;
  const ostLibError_t sent = Exchange(sh, OST_LABEL_LSU, &req, &reply);
  const pgn_error_t rc =
      Outcome(lh, sent, reply, "Message Sending Failed:%s\n", "Reply for OST_LABEL_LSU is NULL\n");
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) \n", kFn, getStsErrStr(rc), rc);
  return rc;
}

int pgn_get_lsu_prop_byname(const stsp_lsu_t* lsu, sts_lsu_info_v9_t* info) {
  return GetLsuProps<ost_lsu_info_rep>("pgn_get_lsu_prop_byname", lsu, info,
                                       OST_GET_LSU_PROP_BYNAME, "Get props for lsu (%s)\n",
                                       "Message(OST_GET_LSU_PROP_BYNAME) send failed:%s\n");
}

int pgn_get_lsu_prop_byname_v11(const stsp_lsu_t* lsu, sts_lsu_info_v11_t* info) {
  return GetLsuProps<ost_lsu_info_v11_rep>(
      "pgn_get_lsu_prop_byname_v11", lsu, info, OST_GET_LSU_PROP_BYNAME_V11,
      "Get props for lsu v11 (%s)\n", "Message(OST_GET_LSU_PROP_BYNAME_V11) send failed:%s\n");
}

int pgn_get_lsu_replication_prop_v11(const stsp_lsu_t* lsu, sts_uint32_t source_count,
                                     sts_lsu_repl_prop_t* source, sts_uint32_t target_count,
                                     sts_lsu_repl_prop_t* target) {
  static const char kFn[] = "pgn_get_lsu_replication_prop_v11";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_lsu_log_handle(lsu);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p", lsu->sl_lsu_name,
                static_cast<void*>(sh)) != 0) {
    return PGN_EINIT;
  }
  auto exit = [&](pgn_error_t rc) {
    PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh, "EXIT %s: (%s:%d) lsu=%s, sh=%p\n", kFn,
            getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(sh));
    return rc;
  };
  if (sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server handle is Null\n");
    return exit(PGN_EINVAL);
  }
  if (source_count == 0 && target_count == 0) {
    PGN_LOG(PGN_LOG_ERROR, lh, "invalid target and/or source argument\n");
    return exit(PGN_EINVAL);
  }
  if (sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, lh, "Server Handle has no Connection object\n");
    return exit(PGN_EINVAL);
  }
  char name[STS_MAX_LSUNAME];
  pgn_strlcpy(name, lsu->sl_lsu_name, sizeof(name));
  PGN_LOG(PGN_LOG_DEBUG, lh, "Open replication props for lsu (%s)\n", name);
  ost_lsu_repl_prop_open_req open = {name, source_count, target_count};
  const ost_value_reply* opened = nullptr;
  const ostLibError_t open_sent = Exchange(sh, OST_LSU_REPL_PROP_OPEN_V11, &open, &opened);
  pgn_error_t rc =
      Outcome(lh, open_sent, opened, "Message(OST_LSU_REPL_PROP_OPEN_V11) send failed:%s\n",
              "Open reply with LSU replication props is NULL\n");
  if (rc != 0) return exit(rc);
  const uint64_t handle = opened->value;

  // The appliance is told both slot counts but may still send more records
  // than the host has room for: those are read to the end of the list, so
  // that it closes cleanly, and counted instead of stored.
  ReplSlots sources{source, source_count};
  ReplSlots targets{target, target_count};
  ost_repl_list_handle_req next = {handle};
  for (int i = 0;; ++i) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "List replication props for lsu (%s:%d)\n", name, i);
    const ost_lsu_repl_prop_list_rep* rec = nullptr;
    const ostLibError_t sent = Exchange(sh, OST_LSU_REPL_PROP_LIST_V11, &next, &rec);
    if (sent == OST_LIB_OK && rec != nullptr &&
        static_cast<uint32_t>(rec->status) == kMiStsEnoent) {
      break;  // the list is complete
    }
    rc = Outcome(lh, sent, rec, "Message(OST_LSU_REPL_PROP_LIST_V11) send failed:%s\n",
                 "List reply with LSU replication props is NULL\n");
    if (rc != 0) break;
    if (rec->prop.repl_type == OST_REPL_SOURCE) {
      Store(lh, &sources, rec->prop);
    } else if (rec->prop.repl_type == OST_REPL_TARGET) {
      Store(lh, &targets, rec->prop);
    } else {
      PGN_LOG(PGN_LOG_ERROR, lh,
              "List reply with LSU replication props contains unexpected type: %d\n",
              rec->prop.repl_type);
      rc = PGN_EINTERNAL;
      break;
    }
  }
  if (sources.dropped != 0 || targets.dropped != 0) {
    PGN_LOG(PGN_LOG_WARNING, lh,
            "Replication props for lsu (%s): dropped %llu source and %llu target records beyond "
            "the %u source and %u target slots given\n",
            name, static_cast<unsigned long long>(sources.dropped),
            static_cast<unsigned long long>(targets.dropped), source_count, target_count);
  }

  if (handle != 0) {
    PGN_LOG(PGN_LOG_DEBUG, lh, "Close replication props for lsu (%s)\n", name);
    const ost_status_reply* closed = nullptr;
    const ostLibError_t close_sent = Exchange(sh, OST_LSU_REPL_PROP_CLOSE_V11, &next, &closed);
    const pgn_error_t close_rc =
        Outcome(lh, close_sent, closed, "Message(OST_LSU_REPL_PROP_CLOSE_V11) send failed:%s\n",
                "Close reply with LSU replication props is NULL\n");
    if (close_rc != 0) rc = close_rc;
  }
  return exit(rc);
}

int pgn_get_lsu_worm_prop_byname(const stsp_lsu_t* lsu, sts_lsu_worm_prop_t* worm) {
  static const char kFn[] = "pgn_get_lsu_worm_prop_byname";
  server_handle_t* sh = lsu->sl_server_handle;
  void* lh = pgn_lsu_log_handle(lsu);
  if (PGN_ENTER(PGN_LOG_DEBUG, lh, kFn, "lsu=%s, sh=%p", lsu->sl_lsu_name,
                static_cast<void*>(sh)) != 0) {
    return PGN_EINIT;
  }
  pgn_error_t rc = ostCheckServerHandle(lh, sh);
  if (rc == 0) {
    char name[STS_MAX_LSUNAME];
    pgn_strlcpy(name, lsu->sl_lsu_name, sizeof(name));
    ost_lsu_name_req req = {name};
    const ost_lsu_worm_prop_rep* reply = nullptr;
    const ostLibError_t sent = Exchange(sh, OST_GET_LSU_WORM_PROP_BYNAME, &req, &reply);
    const uint32_t status = reply != nullptr ? static_cast<uint32_t>(reply->status) : 0;
    rc = ostCheckReply(lh, "OST_GET_LSU_WORM_PROP_BYNAME", sent,
                       reply != nullptr ? &status : nullptr);
    if (rc == 0) {
      worm->lw_worm_flags = reply->worm.worm_flags;
      worm->lw_indelible_minimum_interval = reply->worm.indelible_minimum_interval;
      worm->lw_indelible_maximum_interval = reply->worm.indelible_maximum_interval;
      pgn_strlcpy(worm->lw_user_info, reply->worm.user_info != nullptr ? reply->worm.user_info : "",
                  sizeof(worm->lw_user_info));
    }
  }
  // The record is the host's: after a failure its text need not be ended.
  PGN_LOG(pgn_exit_level(rc, PGN_LOG_DEBUG), lh,
          "EXIT %s: (%s:%d) lsu=%s, sh=%p, worm_flags=%u, indelible_minimum_interval=%lld, "
          "indelible_maximum_interval=%lld, user_info: %.*s\n\n",
          kFn, getStsErrStr(rc), rc, lsu->sl_lsu_name, static_cast<void*>(sh), worm->lw_worm_flags,
          static_cast<long long>(worm->lw_indelible_minimum_interval),
          static_cast<long long>(worm->lw_indelible_maximum_interval),
          static_cast<int>(strnlen(worm->lw_user_info, sizeof(worm->lw_user_info))),
          worm->lw_user_info);
  return rc;
}
