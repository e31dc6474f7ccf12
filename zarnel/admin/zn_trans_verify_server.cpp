/*
 * Each half reads its arguments from the transaction's channels, opens a maintenance port on the
 * session, runs the verify, and answers with the error stack on 0 and 1 and a word on 2. Three
 * halves wait for the client's EOT first and verify on the connection's own thread. Verify2
 * cannot, because its client stays open to cancel: a second thread verifies while the connection's
 * thread watches the package, and the two share one argument record and the package's observe
 * object. An error stack is sent, then logged and freed, then zeroed, so the enclosing frame is
 * not left holding a freed one.
 */
#include "zarnel/admin/zn_trans_verify_server.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/foundation/hx_thread.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/admin/zn_admin_port.h"
#include "zarnel/admin/zn_trans_verify.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_maintenance.h"
#include "zarnel/engine/zn_verify_actions.h"
#include "zarnel/session/zn_trans.h"

// A macro, so that __FILE__, __func__ and __LINE__ name the place of the call.
#define VERIFY_LOG(log, level, ...) \
  log_printf((log), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)

// The connection's thread fills the inputs before the thread starts. The verify's thread writes es
// and status, which are plain fields and are read only after the join. done is the one field both
// threads touch while the verify runs.
struct zn_trans_verify2_args {
  zn::maintenance_port* port = nullptr;
  log_object* log = nullptr;
  u32 actions = 0;
  bool skip_compact = false;
  const u32* clusters = nullptr;
  u64 count = 0;
  volatile u8* terminate_flag = nullptr;  // the connection thread's
  u64 es = 0;
  u32 status = ZN_VERIFY_STATUS_ERROR;
  std::atomic<bool> done{false};
};

namespace {

// The connection thread's watch of a running Verify2: one wait for the
// client's parcels lasts at most this long before the verify's done flag
// is looked at again.
constexpr i32 kWatchMicroseconds = 250 * 1000;

hx_thread* create_verify_thread(void (*fn)(void*), void* arg) {
  return hx_thread_create(fn, arg, "Verify");
}

// Atomic because the setter and a connection's thread may reach it from different threads; it
// always holds a callable function, since the setter turns NULL into the default.
std::atomic<zn_trans_verify2_create_thread_fn> g_create_thread{create_verify_thread};

// A decimal u32 from a received word; false when it does not parse.
bool parse_u32(const char* word, u32* out) { return hx_string_to_u32(word, out) == nullptr; }

// Logs and frees an error stack (the answer carried it already).
void log_and_free(log_object* log, u64 es) {
  if (es == 0) return;
  zn_trans_log_error_stack(log, es);
  es_free(es);
}

// Verify2 passes eoc true because its client watches for channel 2 to close before it sends its
// own EOT. Verify passes false: its EOT follows at once and ends the channel.
void write_status_x(transact_t* t, u32 status, bool eoc) {
  // A requested status belongs to a one-cluster verify; a repository
  // verify that reports it has not finished, which is an error status.
  const char* word =
      status == ZN_VERIFY_STATUS_REQUESTED ? "Error" : zn_trans_verify_status_word(status);
  if (eoc)
    tr_write_string_eoc_x(t, 2, word);
  else
    tr_write_string_x(t, 2, word);
}

// Removes an observation the half set; a missing one is no failure.
void remove_observation(hx_observe_t* observe, const char* key) {
  if (observe == nullptr) return;
  if (u64 es = hx_observe_remove(observe, key, 0)) es_free(es);
}

// An observation removed when its scope ends, also when a raise unwinds it.
class scoped_observation {
 public:
  // The key pointer is kept, not copied, so it must outlive the object; the callers pass string
  // literals.
  scoped_observation(hx_observe_t* observe, const char* key) : observe_(observe), key_(key) {}
  ~scoped_observation() {
    if (set_) remove_observation(observe_, key_);
  }
  // A copy would remove the same key a second time, perhaps after someone else had set it again.
  scoped_observation(const scoped_observation&) = delete;
  scoped_observation& operator=(const scoped_observation&) = delete;
  void set(const char* value) {
    // set_ stays false here, so the destructor removes nothing.
    if (observe_ == nullptr) return;
    hx_observe_set_value(observe_, key_, value, 0);
    set_ = true;
  }

 private:
  hx_observe_t* observe_;
  const char* key_;
  bool set_ = false;
};

// A Verify2 cluster list the verify can take: every number from 1 to the
// store's highest, each once. Checked here, before the thread starts, so
// a bad list never reaches the walks.
u64 check_cluster_list(zn::maintenance_port* port, const std::vector<u32>& clusters) {
  // The list must not be empty, because front() and back() are read below; the caller checks only
  // a list that held numbers.
  u32 highest = 0;
  if (u64 es = port->highest_cluster(&highest)) return es;
  // Sorting a copy leaves the client's order for the verify: 3,1,2 is checked as 1,2,3 but handed
  // on as 3,1,2.
  std::vector<u32> sorted = clusters;
  std::sort(sorted.begin(), sorted.end());
  u64 es = 0;
  // Once sorted, the two ends decide the range for the whole list: with a highest cluster of 1000,
  // the list 1000,1001 fails on its last element.
  if (sorted.front() == 0) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                   "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
  } else if (sorted.back() > highest) {
    es = es_create(ZN_ERROR_INVALID_ARGUMENT,
                   "%u is not a valid cluster number. The highest cluster number in the zarnel "
                   "is %u.",
                   sorted.back(), highest);
  } else {
    // Sorting puts equal numbers side by side: 4,9,4 becomes 4,4,9, and the first pair found names
    // 4.
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end())
      es = es_create(ZN_ERROR_INVALID_ARGUMENT, "Cluster number %u is listed more than once.",
                     *twice);
  }
  if (es) es_add(es, "Invalid cluster list value.");
  return es;
}

// Runs the Verify2 thread and watches the client until the verify is done,
// the client cancels or ends its half, or the wait fails. Returns the
// thread's error merged behind a failed wait's.
u64 run_watched(transact_t* t, zn_trans_verify2_args* args) {
  // Fetched here, on the connection's thread, because the flag belongs to the calling thread; the
  // verify's thread then installs the same pointer for itself.
  args->terminate_flag = ms_get_thread_terminate_flag();
  hx_thread* thread = g_create_thread.load()(zn_trans_verify2_thread, args);
  // Without a thread nobody would ever set done, so this returns before the watch and the join.
  if (thread == nullptr) {
    args->status = ZN_VERIFY_STATUS_ERROR;
    u64 es =
        es_create(ZN_ERROR_OUT_OF_SYSTEM_RESOURCES, "Out of memory or other system resources.");
    es_add(es, "Error launching thread \"Verify\".");
    return es;
  }
  hx_observe_t* observe = tr_get_observe(t);
  u64 pending = 0;
  bool cancel = false;
  // The thread reads the args on this frame: it is cancelled and joined
  // before anything here unwinds, a raise of the package included.
  const char* raised = hx_ex_try([&] {
    // A client's EOT ends the watch without cancelling: the join below then waits for the verify
    // to run to its end. No further wait is made after the EOT, as nothing more can arrive.
    while (!args->done.load(std::memory_order_acquire) && !tr_eot_received(t)) {
      bool ready = false;
      // A timeout is no error, the loop just looks at done again. A verify that finishes early in
      // a quiet wait is therefore noticed up to 250 ms later.
      pending = tr_wait_receive(t, kWatchMicroseconds, &ready);
      if (pending) {
        cancel = true;
        return;
      }
      char text[ZN_TRANS_WORD_SIZE];
      zn_trans_read_word_x(t, 2, text);
      const u64 n = std::strlen(text);
      // Testing n first keeps n - 1 from wrapping on an empty read. Only the last byte counts:
      // "xC" cancels, "Cx" does not.
      if (n > 0 && static_cast<u8>(text[n - 1]) == ZN_TRANS_VERIFY2_CANCEL) {
        cancel = true;
        return;
      }
    }
  });
  // This must come before the join, which would otherwise sit out the whole verify. A raise
  // cancels too, since the client can no longer be answered.
  if ((cancel || raised != nullptr) && observe != nullptr)
    hx_observe_set_value(observe, ZN_PROGRESS_CANCEL_KEY, ZN_PROGRESS_CANCEL_VALUE, 0);
  hx_thread_join(thread);
  // Removed only after the join, so the verify has had its chance to see it, and before the next
  // request on this package, which a leftover would cancel.
  remove_observation(observe, ZN_PROGRESS_CANCEL_KEY);
  // The raise replaces the normal return, so both error stacks are freed here before it is passed
  // on.
  if (raised != nullptr) {
    if (pending) es_free(pending);
    if (args->es) es_free(args->es);
    _exrai(raised);
  }
  return es_merge(pending, args->es);
}

}  // namespace

void zn_trans_verify2_set_create_thread(zn_trans_verify2_create_thread_fn create) {
  g_create_thread.store(create != nullptr ? create : create_verify_thread);
}

void zn_trans_verify2_thread(void* arg) {
  auto* args = static_cast<zn_trans_verify2_args*>(arg);
  // The connection's terminate flag stops this verify as it would stop
  // work on the connection's own thread.
  ms_set_thread_terminate_flag(args->terminate_flag);
  args->es = args->port->verify_repository(args->log, args->actions, args->skip_compact,
                                           args->clusters, args->count, &args->status);
  // The release store pairs with the acquire load in the watch loop. It comes last, as the watch
  // takes it to mean that the verify has returned.
  args->done.store(true, std::memory_order_release);
}

int zn_trans_verify_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    char word[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 2, word);
    u32 actions = 0;
    // An empty channel keeps mask 0 and goes on to the validity check, while "12x" or 4294967296,
    // one past the u32 range, is refused. The refusal sends a bare EOT, with no error and no word.
    if ((word[0] != '\0' && !parse_u32(word, &actions)) || !zn_verify_actions_valid(actions)) {
      VERIFY_LOG(log, LOG_NOTICE, "Invalid verify action value.");
      tr_send_eot_x(t);
      tr_end_x(t);
      return ZN_TRANS_CLOSE;
    }
    u32 status = ZN_VERIFY_STATUS_ERROR;
    zn_admin_port port;
    *es = port.open(session, tr_get_observe(t));
    // If the port did not open, status keeps its initial Error, and that is the word sent beside
    // the error.
    if (*es == 0) *es = port->verify_repository(log, actions, false, nullptr, 0, &status);
    zn_trans_send_error_x(t, *es, 0, 1);
    log_and_free(log, *es);
    *es = 0;
    write_status_x(t, status, false);
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

int zn_trans_verify2_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) {
    int result = ZN_TRANS_DONE;
    tr_wait_eoc_x(t, 0);
    // Only the EOC of channel 1 is awaited, because the client holds back its EOT until the verify
    // is over. The client writes the mask last, after 3 and 4, so its end marks the request as
    // complete.
    tr_wait_eoc_x(t, 1);
    char word[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 1, word);
    u32 actions = 0;
    // Unlike in Verify, an empty mask is refused here. The refusal only sets result, because the
    // client is still waiting for channel 2 to close and for an answer.
    if (!parse_u32(word, &actions) || !zn_verify_actions_valid(actions)) {
      VERIFY_LOG(log, LOG_NOTICE, "Invalid verify action value.");
      result = ZN_TRANS_CLOSE;
    }
    zn_trans_read_word_x(t, 3, word);
    const bool skip_compact = std::strcmp(word, "Yes") == 0;
    std::vector<u32> clusters;
    bool listed = false;
    {
      zn_trans_rope text;
      u64 parsed = 0;
      if (!zn_trans_read_text_x(t, 4, text.get())) {
        parsed = es_create(ZN_ERROR_INVALID_ARGUMENT, "The cluster list is too long.");
      } else if (rope_length(text.get()) > 0) {
        array_t* numbers = array_create(sizeof(u32));
        parsed = zn_trans_cluster_list_parse(numbers, rope_cstr(text.get()));
        for (u64 i = 0; i < array_get_length(numbers); i++)
          clusters.push_back(*static_cast<const u32*>(array_get_element(numbers, i)));
        array_destroy(numbers);
        // A list without numbers counts as no list, and the verify gets a null pointer and count
        // 0.
        listed = !clusters.empty();
      }
      // This error goes to the log alone: the client sees success on the error channels and the
      // word "Error". ZN_TRANS_CLOSE also keeps numbers parsed before the bad one from being used.
      if (parsed) {
        es_add(parsed, "Invalid cluster list value.");
        zn_trans_log_error_stack(log, parsed);
        es_free(parsed);
        result = ZN_TRANS_CLOSE;
      }
    }

    u32 status = ZN_VERIFY_STATUS_ERROR;
    zn_admin_port port;
    if (result != ZN_TRANS_CLOSE) {
      *es = port.open(session, tr_get_observe(t));
      if (*es == 0 && listed) {
        *es = check_cluster_list(port.get(), clusters);
        if (*es) result = ZN_TRANS_DONE_STAY;
      }
      if (*es == 0) {
        // The record and the vector it points into live on this frame; that holds because
        // run_watched joins the thread before it returns or raises.
        zn_trans_verify2_args args;
        args.port = port.get();
        args.log = log;
        args.actions = actions;
        args.skip_compact = skip_compact;
        args.clusters = listed ? clusters.data() : nullptr;
        args.count = listed ? clusters.size() : 0;
        *es = run_watched(t, &args);
        status = args.status;
      }
    }

    zn_trans_send_error_x(t, *es, 0, 1);
    log_and_free(log, *es);
    *es = 0;
    // Channel 2 is closed before the client's EOT is awaited. The client sends that EOT only after
    // it sees the close, so the reverse order would leave both sides waiting.
    write_status_x(t, status, true);
    tr_wait_eot_x(t);
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}

int zn_trans_verify_blob_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    zn_trans_rope tag;
    const bool whole = zn_trans_read_text_x(t, 1, tag.get());
    hx_observe_t* observe = tr_get_observe(t);
    scoped_observation shown(observe, "BLOB Tag");
    zn_admin_port port;
    *es = port.open(session, observe);
    if (*es == 0) {
      const u64 width = session->tag_width();
      // A tag too long to be read whole is answered like one of the wrong width. No word is
      // written on channel 2 in this case, only the error.
      if (!whole || rope_length(tag.get()) != width) {
        *es = es_create(ZN_ERROR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
        es_add(*es, "The specified tag was an incorrect length. Expected %lu characters.", width);
      } else {
        const u8* bytes = rope_data(tag.get());
        std::string hex;
        // Two hex digits and the terminator: the byte 0x5a becomes "5A".
        char pair[3];
        for (u64 i = 0; i < width; i++) {
          std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
          hex += pair;
        }
        shown.set(hex.c_str());
        u32 valid = 0;
        *es = port->verify_blob(log, bytes, &valid);
        tr_write_string_x(t, 2, valid != 0 && *es == 0 ? "Valid" : "Fail");
      }
    }
    zn_trans_send_error_x(t, *es, 0, 1);
    // Taken before the stack is freed and zeroed, after which every answer would look like a
    // success.
    const int result = *es != 0 ? ZN_TRANS_DONE_STAY : ZN_TRANS_DONE;
    log_and_free(log, *es);
    *es = 0;
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}

int zn_trans_verify_cluster_server(transact_t* t, log_object* log, zn::session_port* session) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    int result = ZN_TRANS_DONE;
    char word[ZN_TRANS_WORD_SIZE];
    u32 actions = ZN_VERIFY_CLUSTER;
    zn_trans_read_word_x(t, 2, word);
    // The default mask applies only to an empty channel. A sent mask must parse, be valid and be a
    // cluster mask: 12288, which sets both 4096 and 8192, is refused.
    if (word[0] != '\0' && (!parse_u32(word, &actions) || !zn_verify_actions_valid(actions) ||
                            !zn_verify_actions_is_cluster(actions))) {
      VERIFY_LOG(log, LOG_NOTICE, "Invalid verify action value.");
      result = ZN_TRANS_CLOSE;
    }
    bool wait = true;
    zn_trans_read_word_x(t, 3, word);
    // The match is exact, so "yes" is refused; an empty channel means wait.
    if (std::strcmp(word, "No") == 0) {
      wait = false;
    } else if (word[0] != '\0' && std::strcmp(word, "Yes") != 0) {
      VERIFY_LOG(log, LOG_NOTICE, "Invalid wait verify value.");
      result = ZN_TRANS_CLOSE;
    }
    char number[ZN_TRANS_WORD_SIZE];
    zn_trans_read_word_x(t, 1, number);
    u32 cluster = 0;
    // The cluster number has no default, so an empty channel is refused like "-1". Its range is
    // not checked here; the port's verify_cluster answers for that.
    if (!parse_u32(number, &cluster)) {
      VERIFY_LOG(log, LOG_NOTICE, "Invalid verify action value.");
      result = ZN_TRANS_CLOSE;
    }
    if (result != ZN_TRANS_CLOSE) {
      hx_observe_t* observe = tr_get_observe(t);
      scoped_observation shown(observe, "Cluster Number");
      shown.set(number);
      u32 status = ZN_VERIFY_STATUS_ERROR;
      zn_admin_port port;
      *es = port.open(session, observe);
      if (*es == 0) *es = port->verify_cluster(log, actions, cluster, wait, &status);
      zn_trans_send_error_x(t, *es, 0, 1);
      if (*es != 0) result = ZN_TRANS_DONE_STAY;
      log_and_free(log, *es);
      *es = 0;
      // The word is written directly rather than through write_status_x, which would turn
      // "Requested" into "Error"; here it is the proper answer to a verify that was queued without
      // waiting.
      tr_write_string_x(t, 2, zn_trans_verify_status_word(status));
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return result;
  });
}
