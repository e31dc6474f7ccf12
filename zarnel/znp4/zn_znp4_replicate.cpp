/*
 * Sends a stored BLOB to another pool, or fetches one, over a ZNP4 transaction. Push and the
 * server answering a pull first agree on a version and limits, then share
 * zn_znp4_replicate_source, which may settle the BLOB by its tag and otherwise runs
 * zn_replicate_parsed_run. There pump keeps a bounded queue of menus in flight, lets the blocklet
 * server send data, and retires menus in the order they were sent. The pulling client hands its
 * side to zn_znp4_replicate_target instead. The outcome stays in the zn_replicate_request as a
 * state, the first error and a result tag.
 */
#include "zarnel/znp4/zn_znp4_replicate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/client/zn_blob_flags.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/znp4/zn_znp4_blocklet_server.h"
#include "zarnel/znp4/zn_znp4_msg.h"
#include "zarnel/znp4/zn_znp4_target.h"

namespace {

constexpr u32 kMag1 = 0x699D7728;
constexpr u32 kMag2 = 0xE7F17F54;
// Each dead mark is the bitwise complement of its live one (0x699D7728 becomes 0x966288D7).
// Destroy writes them just before the delete, so a stale pointer fails zn_replicate_request_check
// as long as the memory has not been reused.
constexpr u32 kDead1 = 0x966288D7;
constexpr u32 kDead2 = 0x180E80AB;

// What the blocklet server keeps aside of ReplicateSourceBufferSize.
constexpr u64 kBufferReserve = 0x60000;

// BLOBTag values.
constexpr i64 kTagSequence = 2;

}  // namespace

// One replication's parameters and outcome. The marks stand at both ends so that an overrun from
// either side is likely to damage one of them and be caught by the check that the functions taking
// a request make first.
struct zn_replicate_request {
  u32 mag1;
  std::string tag;
  std::string result_tag;
  // All ones means compressed blocklets are not enabled; with another value offer_menus sets
  // ZN_ZNP4_MENU_COMPRESSED_ENABLED in each menu.
  u64 compression_set;
  bool skip_compression;
  // Zero means the target's references are left alone; the log line then says "skip reference"
  // unless the BLOB was new.
  u32 reference_count;
  bool pattern_blocklets;
  // Starts as ZN_REPLICATE_NOT_STARTED. A source moves through the tag phase, if there is one, to
  // settled by tag or on to transferring, and ends as transferred or failed. A request refused
  // before that, say for differing settings, keeps its state and only gets an error.
  u32 state;
  u64 error;  // owned
  zn_operation_statistics statistics;
  u32 mag2;
};

namespace {

// The outcome of a replication in its request: the first error stays.
void set_error(zn_replicate_request* r, u64 es) {
  // Takes over es in either case: it is stored, or freed when an earlier error is already there,
  // so the caller must not touch it afterwards.
  if (es == 0) return;
  if (r->error) {
    es_free(es);
    return;
  }
  r->error = es;
}

std::string hex_of(const std::string& tag) { return zn_znp4_tag_hex(tag); }

u64 protocol(const char* text) { return es_create(ZN_ERROR_ZNP4_PROTOCOL, "%s", text); }

// A loss of the transport during a replication is told apart from one of
// an ordinary session: the caller reports the target as lost.
u64 transport(transact_t* t, u64 es) {
  // The transaction may have failed while the caller's own steps saw nothing, so success is
  // returned only when both are without error. The copy leaves the transaction its own error.
  if (es == 0 && tr_has_error(t)) es = es_copy(tr_get_error(t));
  if (es && tr_has_error(t) && es_code(es) != ZN_ERROR_REPLICATION_NETWORK)
    es_set_code(es, ZN_ERROR_REPLICATION_NETWORK);
  return es;
}

// The EOT exchange that ends a replication's transaction on either side.
u64 end_transaction(transact_t* t) {
  // EOT is sent before waiting for the peer's, because two sides that both waited first would
  // block each other. tr_end runs only once both directions are finished.
  if (tr_has_error(t)) return es_copy(tr_get_error(t));
  u64 es = tr_send_eot(t);
  if (!es) es = tr_wait_eot(t);
  if (!es) es = tr_end(t);
  return es;
}

// The limits are applied to the signed value before the cast, so a negative setting becomes the
// least value and not a huge unsigned one.
u32 clamp_setting(const zn_settings* s, u64 id, i64 least, i64 most) {
  return static_cast<u32>(std::clamp<i64>(zn_settings_get_integer(s, id), least, most));
}

// Zero or negative settings, and sizes up to the reserve, give 0; the subtraction is guarded
// because it is unsigned. For example 0x100000 gives 0xA0000, while 0x50000 gives 0 and leaves the
// size to the blocklet server's own minimum.
u64 source_buffer_size(const zn_settings* s) {
  const i64 configured = zn_settings_get_integer(s, ZN_SETTING_ReplicateSourceBufferSize);
  const u64 size = configured > 0 ? static_cast<u64>(configured) : 0;
  // The blocklet server raises it to four of the longest blocklets.
  return size > kBufferReserve ? size - kBufferReserve : 0;
}

// Same cutting, hashing and tagging on both sides: only then do the
// target's blocklets and tags mean what the source's do.
bool same_settings(const zn_settings* a, const zn_settings* b) {
  // Settings that are not known count as different, so a replication does not start on a guess.
  if (a == nullptr || b == nullptr) return false;
  if (!zn_settings_compare(a, b, ZN_COMPARE_BLOCKLETS, nullptr)) return false;
  return zn_settings_get_integer(a, ZN_SETTING_BLOBTag) ==
             zn_settings_get_integer(b, ZN_SETTING_BLOBTag) &&
         zn_settings_get_tag_width(a) == zn_settings_get_tag_width(b);
}

u64 settings_differ() {
  u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  es_add(es, "ZNP4 only supports same settings replicate.");
  return es;
}

// Statistics are best effort: a failure to add one is freed here and does not fail the
// replication.
void add_statistic(zn_session_handle* session, log_object* log, u32 id, i64 amount) {
  if (amount == 0) return;
  u64 es = zn_session_handle_add_statistics(session, log, id, amount);
  if (es) es_free(es);
}

void observe_set(hx_observe_t* o, u32 index, const char* value) {
  if (o) zn_znp_observe_set(o, value, index);
}
void observe_named(hx_observe_t* o, const char* name, const char* value) {
  if (o) hx_observe_set_value(o, name, value, 0);
}
void observe_number(hx_observe_t* o, u32 index, u64 value) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  observe_set(o, index, text);
}

void observe_statistics(hx_observe_t* o, const zn_operation_statistics& s) {
  if (o == nullptr || !s.valid) return;
  char text[32];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(s.input));
  hx_observe_set_value(o, "Input (bytes)", text, 0);
}

// ------------------------------------------------------------------ parsed loop

struct parsed_state {
  zn_session_handle* session;
  transact_t* t;
  const zn_znp4_server_link* link;
  log_object* log;
  hx_observe_t* observe;
  zn_replicate_request* request;
  // This and the blocklet server are created and destroyed by zn_replicate_parsed_run; the loop
  // functions only borrow them.
  zn::parsed_retrieval_port* retrieval = nullptr;
  zn_znp4_blocklet_server* server = nullptr;
  u32 version;
  u32 menu_count;
  u32 pending_limit;
  bool skipped_filter;
  i64 tag_mode;
  // Between steps, acknowledged <= offered <= total holds, and the pending menus cover exactly the
  // blocklets from acknowledged up to offered. With 1000 blocklets, 800 offered and 400
  // acknowledged, the queue covers 400 to 799.
  u64 total = 0;         // blocklets of the BLOB
  u64 acknowledged = 0;  // blocklets answered
  u64 offered = 0;       // blocklets sent in menus
  // Bytes of acknowledged blocklets, including those the target already had, so this is the amount
  // before deduplication and not what crossed the wire.
  u64 data_acknowledged = 0;
  u64 blob_length = 0;
  u32 menus_sent = 0;
  u32 replies = 0;
  // Oldest first, and owned: take_reply frees a menu once its reply has been accepted, and
  // zn_replicate_parsed_run frees those left after a failure.
  std::deque<zn_znp4_menu_request*> pending;
};

void free_menu(zn_znp4_menu_request* m) {
  zn_znp4_menu_request_finalise(m);
  delete m;
}

// Sends menus until the pending limit or the BLOB's end.
u64 offer_menus(parsed_state* p) {
  // Remembers whether there is anything to flush, so several menus go out with one flush after the
  // loop.
  bool wrote = false;
  u64 es = 0;
  std::vector<zn_parsed_blocklet> batch;
  while (es == 0 && p->pending.size() < p->pending_limit && p->offered < p->total) {
    // The last menu takes what is left: 1000 blocklets with a menu_count of 400 go out as 400, 400
    // and 200.
    const u64 wanted = std::min<u64>(p->total - p->offered, p->menu_count);
    // Resets every record, so nothing from the previous menu remains in the batch.
    batch.assign(wanted, zn_parsed_blocklet{});
    u64 got = 0;
    es = p->retrieval->get_blocklets(wanted, batch.data(), &got);
    if (es) break;
    if (got != wanted) {
      // The BLOB's header promised more blocklets than its tree holds:
      // stored data is damaged, not this program.
      es = es_create(ZN_ERROR_CORRUPTION, "Blob blocklet count off.");
      es_add(es, "BLOB %s has %llu of %llu blocklets.", hex_of(p->request->tag).c_str(),
             static_cast<unsigned long long>(p->offered + got),
             static_cast<unsigned long long>(p->total));
      break;
    }
    auto* m = new zn_znp4_menu_request;
    zn_znp4_menu_request_initialise(m);
    u16 flags = ZN_ZNP4_MENU_STORE;
    if (p->request->skip_compression) flags |= ZN_ZNP4_MENU_SKIP_COMPRESSION;
    // The first menu carries OPEN and the last FINISH; a BLOB that fits in one menu has both flags
    // on it.
    if (p->offered == 0) flags |= ZN_ZNP4_MENU_OPEN;
    if (p->offered + wanted == p->total) flags |= ZN_ZNP4_MENU_FINISH;
    if (p->request->compression_set != ~u64{0}) flags |= ZN_ZNP4_MENU_COMPRESSED_ENABLED;
    if (p->skipped_filter) flags |= ZN_ZNP4_MENU_SKIPPED_FILTER;
    m->flags = flags;
    // The reply repeats this index, which is how take_reply ties it to its menu.
    m->first_index = p->offered;
    m->blob_length = p->blob_length;
    zn_znp4_menu_request_set_tag(m, reinterpret_cast<const u8*>(p->request->tag.data()),
                                 p->request->tag.size());
    for (u64 i = 0; i < wanted; i++) zn_znp4_menu_request_append(m, &batch[i]);
    es = zn_znp4_menu_request_write(m, p->version, p->t, ZN_ZNP4_CHANNEL_MENU, p->log, nullptr);
    // The menu has not joined the pending queue yet, so the cleanup in zn_replicate_parsed_run
    // would miss it and it is freed here.
    if (es) {
      free_menu(m);
      break;
    }
    wrote = true;
    // Counted only after a successful write; on failure offered still tells the caller how far the
    // target's view of the BLOB can reach.
    p->offered += wanted;
    p->menus_sent++;
    p->pending.push_back(m);
  }
  // Menus written before a failure are flushed too, and a flush error is merged with the first
  // one.
  if (wrote) es = es_merge(es, tr_flush(p->t, ZN_ZNP4_CHANNEL_MENU));
  // Asked on each turn of pump, including turns that send nothing, so a long replication can be
  // stopped between steps.
  if (es == 0) es = ms_check_termination();
  return es;
}

// One menu reply: checked against the oldest pending menu and counted.
u64 take_reply(parsed_state* p) {
  // The checks below form a chain in which each runs only while es is 0. The first failure
  // therefore decides the error, the counters stay as they were, and control still reaches the
  // finalise at the end.
  zn_znp4_menu_reply reply;
  zn_znp4_menu_reply_initialise(&reply);
  u64 es = zn_znp4_menu_reply_read(&reply, p->t, ZN_ZNP4_CHANNEL_MENU, p->log);
  if (es == 0) p->replies++;
  if (es == 0 && reply.error) {
    // The error moves to the caller; the field is cleared so that the finalise below no longer
    // finds it.
    es = reply.error;
    reply.error = 0;
  }
  // Replies must arrive in menu order. After menus at 0 and 400, the first reply must say 0; once
  // its 400 blocklets are counted, the next must say 400.
  if (es == 0 && reply.first_index != p->acknowledged) {
    es = es_create(ZN_ERROR_CALL_ORDER, "Failed to verify offset.");
  }
  if (es == 0 && reply.end) {
    if (reply.tag == nullptr) {
      // The final reply has to name the stored BLOB. With sequence tags the target's tag may
      // differ from the source's, so the comparison is left out there; in other modes a different
      // tag means a different BLOB was built.
      es = es_create(ZN_ERROR_CALL_ORDER, "Menu blob tag NULL.");
    } else if (p->tag_mode != kTagSequence &&
               std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(reply.tag)),
                           zn_blob_tag_get_width(reply.tag)) != p->request->tag) {
      es = es_create(ZN_ERROR_CALL_ORDER, "Failed to verify replicated BLOB tag.");
    }
  }
  if (es == 0 && p->pending.empty()) es = protocol("Failed to reconcile offset.");
  // Front is taken only after the empty check above; m stays null on an error, and the later tests
  // look at es before they use it.
  zn_znp4_menu_request* m = es == 0 ? p->pending.front() : nullptr;
  if (es == 0 && m->first_index != reply.first_index) es = protocol("Failed to reconcile offset.");
  // The loop below indexes both the reply's entries and the menu's blocklets with the same i, so
  // the two counts must agree first.
  if (es == 0 && zn_znp4_menu_request_count(m) != reply.count) {
    es = protocol("Failed to reconcile blocklet count.");
  }
  if (es == 0) {
    p->acknowledged += reply.count;
    u64 present = 0;
    u64 bytes = 0;
    for (u64 i = 0; i < reply.count; i++) {
      const auto* e = static_cast<const zn_znp4_match_entry*>(array_get_element(reply.entries, i));
      const zn_parsed_blocklet* b = zn_znp4_menu_request_get(m, i);
      if (e->state == ZN_ZNP4_MATCH_PRESENT) present++;
      // A compressed_length of 0 means the blocklet is counted at its plain length: 8192 plain
      // bytes held as 3000 compressed add 3000, otherwise 8192.
      bytes += b->compressed_length ? b->compressed_length : b->length;
    }
    p->data_acknowledged += bytes;
    add_statistic(p->session, p->log, ZN_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                  static_cast<i64>(bytes));
    add_statistic(p->session, p->log, ZN_STAT_REPLICATE_BLOCKLETS_SENT,
                  static_cast<i64>(reply.count));
    add_statistic(p->session, p->log, ZN_STAT_REPLICATE_BLOCKLETS_BY_HASH_SENT,
                  static_cast<i64>(present));
    if (reply.statistics.valid) {
      // Each valid set replaces the previous one, so the request ends up with the figures of the
      // latest reply that carried them.
      p->request->statistics = reply.statistics;
      observe_statistics(p->observe, reply.statistics);
    }
    // Done after the loop above, whose b pointers come from this menu and must not be used once it
    // is freed.
    p->pending.pop_front();
    free_menu(m);
    // The result tag is set only when the whole BLOB is acknowledged; until then a caller finds it
    // empty and cannot take a partial transfer for a stored BLOB.
    if (p->acknowledged == p->total && reply.tag != nullptr) {
      p->request->result_tag.assign(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(reply.tag)),
                                    zn_blob_tag_get_width(reply.tag));
    }
  }
  zn_znp4_menu_reply_finalise(&reply);
  return es;
}

// Everything runs on one thread, so each turn does a little of each job: refill menus, send one
// piece of data, take requests, take one reply. No step may block while another has work, or the
// target could wait for data that this side is not sending.
u64 pump(parsed_state* p) {
  u64 es = 0;
  for (;;) {
    es = offer_menus(p);
    if (es) return es;
    // With a pending limit of at least 1, an empty queue after offer_menus means that every
    // blocklet was offered and each menu was answered.
    if (p->pending.empty()) break;
    // Waits only when there is neither a job to serve nor input to read. Waiting with a job queued
    // would hold back data the target has asked for, and it might send nothing more until it gets
    // it.
    if (zn_znp4_blocklet_server_get_job_count(p->server) == 0 &&
        !zn_znp4_server_has_input(p->t, {ZN_ZNP4_CHANNEL_MENU, ZN_ZNP4_CHANNEL_BLOCKLET})) {
      es = zn_znp4_server_wait(p->t, *p->link, {ZN_ZNP4_CHANNEL_MENU, ZN_ZNP4_CHANNEL_BLOCKLET});
      if (es) return es;
    }
    if (zn_znp4_blocklet_server_get_started_count(p->server) > 0) {
      es = zn_znp4_blocklet_server_send_next(p->server);
      if (es) return es;
    }
    // Polls for unstarted jobs even without new input, so requests taken earlier get started; new
    // bytes on the channel bring further requests.
    if (zn_znp4_blocklet_server_get_unstarted_count(p->server) > 0 ||
        tr_bytes_available(p->t, ZN_ZNP4_CHANNEL_BLOCKLET) > 0) {
      es = zn_znp4_blocklet_server_poll(p->server);
      if (es) return es;
    }
    // One reply per turn, so the place it frees in the queue is filled by offer_menus before the
    // next one is read.
    if (tr_bytes_available(p->t, ZN_ZNP4_CHANNEL_MENU) > 0) {
      es = take_reply(p);
      if (es) return es;
    }
    if (tr_has_error(p->t)) return es_copy(tr_get_error(p->t));
  }
  HX_ASSERT(p->acknowledged == p->total || p->total == 0, "Menus still pending.");
  return 0;
}

}  // namespace

// ------------------------------------------------------------------ request

zn_replicate_request* zn_replicate_request_create(const u8* tag, u32 tag_width, u64 compression_set,
                                                  bool skip_compression, u32 reference_count,
                                                  bool pattern_blocklets) {
  // The braces zero the other fields, so error starts as 0, meaning none. A null or zero-width tag
  // leaves an empty tag, which read_properties rejects later.
  auto* r = new zn_replicate_request{};
  r->mag1 = kMag1;
  r->mag2 = kMag2;
  if (tag != nullptr && tag_width > 0) r->tag.assign(reinterpret_cast<const char*>(tag), tag_width);
  r->compression_set = compression_set;
  r->skip_compression = skip_compression;
  r->reference_count = reference_count;
  r->pattern_blocklets = pattern_blocklets;
  r->state = ZN_REPLICATE_NOT_STARTED;
  zn_operation_statistics_initialise(&r->statistics);
  return r;
}

void zn_replicate_request_check(const zn_replicate_request* request) {
  HX_ASSERT(request != nullptr, "NULL replicate request.");
  HX_ASSERT(request->mag1 == kMag1, "MAG1 replicate request.");
  HX_ASSERT(request->mag2 == kMag2, "MAG2 replicate request.");
}

void zn_replicate_request_destroy(zn_replicate_request* request) {
  if (request == nullptr) return;
  zn_replicate_request_check(request);
  if (request->error) es_free(request->error);
  request->mag1 = kDead1;
  request->mag2 = kDead2;
  delete request;
}

u32 zn_replicate_request_get_state(const zn_replicate_request* request) {
  zn_replicate_request_check(request);
  return request->state;
}

bool zn_replicate_request_is_started(const zn_replicate_request* request) {
  zn_replicate_request_check(request);
  return request->state != ZN_REPLICATE_NOT_STARTED;
}

// Returns a copy for the caller to free; the request keeps its own until it is destroyed.
u64 zn_replicate_request_get_error(const zn_replicate_request* request) {
  zn_replicate_request_check(request);
  return request->error ? es_copy(request->error) : 0;
}

std::string zn_replicate_request_get_result_tag(const zn_replicate_request* request) {
  zn_replicate_request_check(request);
  return request->result_tag;
}

bool zn_replicate_request_get_statistics(const zn_replicate_request* request,
                                         zn_operation_statistics* out) {
  zn_replicate_request_check(request);
  // Filled in even when the statistics are not valid; the return value tells whether the numbers
  // mean anything.
  if (out) *out = request->statistics;
  return request->statistics.valid;
}

// ------------------------------------------------------------------ support

u64 zn_trans_replicate_add_failure(const char* tag_hex, u64 es) {
  // Adds a line to the caller's stack and returns that same stack, so ownership does not change.
  HX_ASSERT(es != 0, "Error stack is NULL.");
  if (tag_hex != nullptr && tag_hex[0] != '\0') {
    es_add(es, "Failed to replicate BLOB %s.", tag_hex);
  } else {
    es_add(es, "Failed to replicate.");
  }
  return es;
}

u64 zn_trans_replicate_add_failure_bytes(const u8* tag, u32 tag_width, u64 es) {
  HX_ASSERT(tag != nullptr, "blob tag is NULL");
  HX_ASSERT(es != 0, "error stack is NULL");
  const std::string hex = hex_of(std::string(reinterpret_cast<const char*>(tag), tag_width));
  return zn_trans_replicate_add_failure(hex.c_str(), es);
}

void zn_trans_replicate_log_blob(bool operation_logging, log_object* log, transact_t* t, bool from,
                                 bool skip_reference, bool is_new, const u8* tag_a, const u8* tag_b,
                                 u32 tag_width, const char* counts) {
  if (!operation_logging || log == nullptr) return;
  // A new BLOB is logged as new even when references are skipped; skip_reference only matters for
  // one the target already had.
  const char* kind = is_new           ? "Replicated new"
                     : skip_reference ? "Replicated skip reference"
                                      : "Replicated matching";
  const std::string a =
      tag_a ? hex_of(std::string(reinterpret_cast<const char*>(tag_a), tag_width)) : "";
  const std::string b =
      tag_b ? hex_of(std::string(reinterpret_cast<const char*>(tag_b), tag_width)) : "";
  cs_t* cs = t ? tr_get_cs(t) : nullptr;
  // Either branch yields a rope that this function owns, so the single destroy at the end serves
  // both.
  rope* peer = cs ? cs_get_peer_text(cs) : rope_create("<error>");
  const char* direction = from ? "from" : "to";
  // The target's tag is printed only when it differs from the source's. In both forms counts
  // follows the peer directly, before the full stop, so it must bring its own leading space or
  // comma.
  if (tag_b != nullptr && a != b) {
    log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0, "%s BLOB %s %s %s @ %s%s.", kind,
               a.c_str(), direction, b.c_str(), rope_cstr(peer), counts ? counts : "");
  } else {
    log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0, "%s BLOB %s %s %s%s.", kind, a.c_str(),
               direction, rope_cstr(peer), counts ? counts : "");
  }
  rope_destroy(peer);
}

void zn_trans_replicate_log_file(log_object* log, transact_t* t, const char* path, bool from) {
  if (log == nullptr) return;
  cs_t* cs = t ? tr_get_cs(t) : nullptr;
  rope* peer = cs ? cs_get_peer_text(cs) : rope_create("<error>");
  log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0, "Replicated file %s %s %s.",
             path ? path : "", from ? "from" : "to", rope_cstr(peer));
  rope_destroy(peer);
}

// ------------------------------------------------------------------ source

u64 zn_replicate_parsed_run(zn_session_handle* session, const zn_znp4_server_link& link,
                            transact_t* t, u32 version, u32 menu_count, u32 pending,
                            u64 buffer_size, zn_replicate_request* request, bool skipped_filter,
                            log_object* log, hx_observe_t* observe) {
  zn_replicate_request_check(request);
  parsed_state p;
  p.session = session;
  p.t = t;
  p.link = &link;
  p.log = log;
  p.observe = observe;
  p.request = request;
  p.version = version;
  // A menu count of 0 would produce menus that never move offered forward, and a pending limit of
  // 0 would let offer_menus send nothing, so pump would leave with blocklets outstanding. Both are
  // raised to at least 1.
  p.menu_count = std::clamp<u32>(menu_count, 1, ZN_ZNP4_MENU_COUNT_MAX);
  p.pending_limit = std::max<u32>(pending, 1);
  p.skipped_filter = skipped_filter;
  p.tag_mode = zn_settings_get_integer(link.settings, ZN_SETTING_BLOBTag);

  u64 es = link.session->create_parsed_retrieval(reinterpret_cast<const u8*>(request->tag.data()),
                                                 request->compression_set,
                                                 request->pattern_blocklets, &p.retrieval);
  if (es) return es;
  // At least 1, so a zero or negative setting does not turn into a useless or enormous length in
  // the cast.
  const u64 longest = static_cast<u64>(
      std::max<i64>(1, zn_settings_get_integer(link.settings, ZN_SETTING_MaximumBlockletLength)));
  es = zn_znp4_blocklet_server_create(t, ZN_ZNP4_CHANNEL_BLOCKLET, log, version,
                                      request->compression_set, p.retrieval, buffer_size, longest,
                                      nullptr, &p.server);
  // Without a blocklet server only the retrieval exists, so it is the one thing to release here.
  if (es) {
    p.retrieval->destroy();
    return es;
  }
  p.total = p.retrieval->blocklet_count();
  p.blob_length = p.retrieval->length();

  // A BLOB without blocklets has no menu to send, so the loop is skipped and result_tag stays
  // empty.
  if (p.total > 0) es = pump(&p);

  if (es == 0 && !p.pending.empty()) es = protocol("Replicate ended prematurely.");
  if (es) {
    // The blocklet server is told why the run ended before it is torn down. The error stack
    // remains this function's and is returned at the end.
    zn_znp4_blocklet_server_set_error(p.server, es);
    // A cancel is sent only while the connection works and the target still expects menus. Once
    // all are offered it has had the one marked FINISH. The pending count tells the call how many
    // menus are still without a reply.
    if (!tr_has_error(t) && p.offered < p.total) {
      const u64 cancelled =
          zn_znp4_cancel_wait_after_replies(t, es, ZN_ZNP4_CANCEL_WAIT_US, p.pending.size(), log);
      if (cancelled) {
        // A failed cancel only adds its text to es, so the original cause keeps its code.
        es_add(es, "%s", es_text(cancelled, 1));
        es_free(cancelled);
      }
    }
  }
  observe_number(observe, ZN_ZNP_OBSERVE_PRE_DEDUP_TX, p.data_acknowledged);
  // Empty after a success; after a failure these are the menus that were sent but not accepted as
  // answered.
  for (zn_znp4_menu_request* m : p.pending) free_menu(m);
  // Goes before the retrieval, which it was given at creation and reads the blocklets from.
  zn_znp4_blocklet_server_destroy(p.server);
  p.retrieval->destroy();
  return es;
}

namespace {

// Reads a stored BLOB's properties through the session handle.
u64 read_properties(zn_session_handle* session, const zn_replicate_request* r, log_object* log,
                    zn_znp_blob_properties* out) {
  // Zeroed first, so the caller sees no leftover flags or lengths when the lookup fails.
  std::memset(out, 0, sizeof *out);
  if (r->tag.empty()) {
    return protocol("Replicate request without a BLOB tag.");
  }
  zn_blob_tag tag;
  zn_blob_tag_initialise(&tag, reinterpret_cast<const u8*>(r->tag.data()), r->tag.size());
  const u64 es = zn_znp_get_blob_properties(session, log, &tag, out);
  zn_blob_tag_finalise(&tag);
  return es;
}

void warn_corrupt(log_object* log, const zn_znp_blob_properties& props) {
  // Only a warning: the transfer goes on, and the tag request carries ZN_ZNP4_TAG_SOURCE_CORRUPT
  // so that the target knows too.
  if (log && (props.header_flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT)) {
    log_printf(log, LOG_WARNING, nullptr, nullptr, 0,
               "Source BLOB %s is corrupt, attempting to replicate anyway.", props.tag);
  }
}

// The tag phase: true when the target settled the BLOB by tag.
u64 tag_phase(zn_session_handle* session, transact_t* t, const zn_znp4_server_link& link,
              zn_replicate_request* r, const zn_znp_blob_properties& props, hx_observe_t* observe,
              bool* settled) {
  *settled = false;
  zn_znp4_tag_request req;
  zn_znp4_tag_request_initialise(&req);
  req.flags = (props.header_flags & ZN_BLOB_FLAG_POSSIBLY_CORRUPT) ? ZN_ZNP4_TAG_SOURCE_CORRUPT : 0;
  req.tag = zn_blob_tag_create(reinterpret_cast<const u8*>(r->tag.data()), r->tag.size());
  req.blob_length = props.length;
  req.reference_count = r->reference_count;
  u64 es = zn_znp4_tag_request_write(&req, t, ZN_ZNP4_CHANNEL_TAG);
  zn_znp4_tag_request_finalise(&req);
  // The request must be flushed before the wait, or it could stay buffered here while both sides
  // wait for each other.
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_TAG);
  if (!es) es = zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_TAG});
  if (es) return es;
  zn_znp4_tag_reply reply;
  zn_znp4_tag_reply_initialise(&reply);
  es = zn_znp4_tag_reply_read(&reply, t, ZN_ZNP4_CHANNEL_TAG);
  if (!es) {
    // The target must repeat the tag it was asked about; a missing or different one means the
    // reply does not belong to this BLOB and its result is ignored.
    const bool same = reply.tag != nullptr &&
                      std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(reply.tag)),
                                  zn_blob_tag_get_width(reply.tag)) == r->tag;
    if (!same) es = protocol("Unexpected BLOB tag.");
  }
  if (!es) {
    switch (reply.result) {
      // No error and not settled: the caller goes on to send the blocklets.
      case ZN_ZNP4_TAG_NOT_PRESENT:
      case ZN_ZNP4_TAG_CORRUPT:
        break;
      case ZN_ZNP4_TAG_FAILED:
        // The reply's error moves to es and the field is cleared before the finalise. A failure
        // that came without an error still gets one, since es of 0 would read as success.
        es = reply.error ? reply.error
                         : es_create(ZN_ERROR_ZNP4_PROTOCOL, "Replicate tag request failed.");
        reply.error = 0;
        break;
      case ZN_ZNP4_TAG_MATCHED:
      case ZN_ZNP4_TAG_MATCHED_UPDATED:
      case ZN_ZNP4_TAG_MATCHED_NOT_UPDATED: {
        zn_operation_statistics s;
        zn_operation_statistics_initialise(&s);
        // Only an updated match counts input: 3 references to a BLOB of 1000000 bytes give
        // 3000000. A match that was not updated has valid statistics without that input, and a
        // plain match leaves them invalid, so nothing is shown for it.
        if (reply.result == ZN_ZNP4_TAG_MATCHED_UPDATED) {
          s.valid = true;
          s.input = u64{r->reference_count} * props.length;
        } else if (reply.result == ZN_ZNP4_TAG_MATCHED_NOT_UPDATED) {
          s.valid = true;
        }
        r->statistics = s;
        observe_statistics(observe, s);
        r->result_tag = r->tag;
        if (r->reference_count != 0) {
          add_statistic(session, nullptr, ZN_STAT_REPLICATE_BLOB_DATA_SENT_SIZE,
                        static_cast<i64>(u64{r->reference_count} * props.length));
        }
        *settled = true;
        break;
      }
      default:
        es = protocol("Invalid replicate tag result.");
    }
  }
  zn_znp4_tag_reply_finalise(&reply);
  return es;
}

}  // namespace

void zn_znp4_replicate_source(zn_session_handle* session, const zn_znp4_server_link& link,
                              transact_t* t, u32 version, zn_replicate_request* request,
                              u32 menu_count, u32 pending, const zn_znp_blob_properties& props,
                              u64 buffer_size, hx_observe_t* observe, log_object* log) {
  zn_replicate_request_check(request);
  cs_t* cs = tr_get_cs(t);
  // The counters belong to the connection, not to this replication, so their values are kept here
  // and subtracted at the end. If 500 bytes were sent before and 1700 afterwards, 1200 are
  // reported.
  const u64 received = cs ? cs_get_bytes_received(cs) : 0;
  const u64 sent = cs ? cs_get_bytes_sent(cs) : 0;
  if (observe) {
    zn_znp_observe_set_start_time(observe);
    observe_set(observe, ZN_ZNP_OBSERVE_VERSION, zn_znp_version_name(ZN_ZNP_VERSION_4));
    zn_znp_observe_set_tag(observe, reinterpret_cast<const u8*>(request->tag.data()),
                           request->tag.size());
    observe_number(observe, ZN_ZNP_OBSERVE_PRE_DEDUP_SIZE, props.length);
    observe_named(observe, "Compressed Blocklets Enabled",
                  request->compression_set != ~u64{0} ? "Yes" : "No");
    observe_named(observe, "Update Reference Counts on Target",
                  request->reference_count != 0 ? "Yes" : "No");
    observe_named(observe, "Skip Compression", request->skip_compression ? "Yes" : "No");
    if (hx_observe_t* own = tr_get_observe(t)) {
      hx_observe_pair remote{};
      hx_observe_get(own, "Transaction Remote Address", 0, &remote);
      observe_named(observe, "Replication Target", remote.value);
    }
  }
  add_statistic(session, log, ZN_STAT_SOURCE_REPLICATE_COUNT, 1);
  request->state = ZN_REPLICATE_TAG_PHASE;
  const bool skipped_filter = (props.header_flags & ZN_BLOB_FLAG_SKIPPED_FILTER) != 0;
  u64 es = 0;
  bool settled = false;
  // Tags can settle a BLOB only where both sides give the same tag to the same BLOB. With sequence
  // tags they may differ, so the phase is skipped and the blocklets are offered at once.
  if (zn_settings_get_integer(link.settings, ZN_SETTING_BLOBTag) < kTagSequence) {
    es = tag_phase(session, t, link, request, props, observe, &settled);
    if (es) request->state = ZN_REPLICATE_TAG_PHASE_FAILED;
    if (settled) request->state = ZN_REPLICATE_SETTLED_BY_TAG;
  }
  // Skipped after a failed tag phase as well, so the state set above remains and says which phase
  // went wrong.
  if (es == 0 && !settled) {
    request->state = ZN_REPLICATE_TRANSFERRING;
    es = zn_replicate_parsed_run(session, link, t, version, menu_count, pending, buffer_size,
                                 request, skipped_filter, log, observe);
    request->state = es ? ZN_REPLICATE_TRANSFER_FAILED : ZN_REPLICATE_TRANSFERRED;
  }
  // Corruption of a BLOB with a nonzero lookup is reported as a passing condition, so the caller
  // is not told of permanent damage. The stack is logged before its code changes, which keeps the
  // original code in the log.
  if (es && es_code(es) == ZN_ERROR_CORRUPTION && props.lookup != 0) {
    if (log) {
      log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0,
                 "Transient Zarnel issues prevented replicating BLOB %s.", props.tag);
      zn_trans_log_error_stack(log, es);
    }
    es_set_code(es, ZN_ERROR_TEMPORARILY_UNAVAILABLE);
    es_add(es, "Transient Zarnel issues prevented replicating BLOB %s.", props.tag);
  }
  if (observe) {
    observe_number(observe, ZN_ZNP_OBSERVE_ACTUAL_RX,
                   cs ? cs_get_bytes_received(cs) - received : 0);
    observe_number(observe, ZN_ZNP_OBSERVE_ACTUAL_TX, cs ? cs_get_bytes_sent(cs) - sent : 0);
    observe_number(observe, ZN_ZNP_OBSERVE_PRE_DEDUP_TX, props.length);
  }
  // Nothing is returned: the caller reads the outcome from the request. transport goes last so
  // that a connection lost along the way is reported even if es is 0.
  set_error(request, transport(t, es));
}

// ------------------------------------------------------------------ push

void zn_znp4_client_replicate_push(zn_session_handle* session, zn_client* client,
                                   zn_replicate_request* request, u32 option, log_object* log,
                                   hx_observe_t* observe) {
  zn_replicate_request_check(request);
  // Settings and properties are checked before a byte is written, so a refusal here leaves the
  // client's transaction untouched.
  zn_settings* local = zn_session_handle_get_settings(session);
  if (!same_settings(local, zn_client_get_settings(client))) {
    set_error(request, settings_differ());
    return;
  }
  zn_znp_blob_properties props;
  u64 es = read_properties(session, request, log, &props);
  if (es) {
    set_error(request, es);
    return;
  }
  warn_corrupt(log, props);
  transact_t* t = zn_client_get_transaction_package(client);
  zn_znp4_server_link link;
  link.session = zn_session_handle_get_transaction(session);
  link.settings = local;
  // The limit is 64 bits wide and the field 32, so larger values are capped and do not wrap:
  // 5000000000 ms becomes 4294967295.
  link.timeout_ms =
      static_cast<u32>(std::min<u64>(zn_client_get_stall_limit_ms(client), 0xFFFFFFFFu));
  // The caller writes the replication's operation-log line, once.
  link.operation_logging = false;

  // Only the low eight bits of the caller's option are passed on (0x1FF becomes 0xFF); the flags
  // for compression and the skipped filter are then added from the request and the stored BLOB.
  u32 options = option & 0xFFu;
  if (request->skip_compression) options |= ZN_ZNP4_OPTION_SKIP_COMPRESSION;
  if (props.header_flags & ZN_BLOB_FLAG_SKIPPED_FILTER) options |= ZN_ZNP4_OPTION_SKIPPED_FILTER;
  // From here to the configuration check each step runs only if the earlier ones succeeded, so the
  // first error arrives unchanged at the one block that cancels and ends the transaction.
  es = zn_znp4_write_version(t, ZN_ZNP4_CHANNEL_CONTROL, options, ZN_ZNP4_VERSION_MAX);
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL);
  if (!es) es = zn_znp4_write_name(t, ZN_ZNP4_SERVER_NAME);
  u16 version = 0;
  // The greeting ends channel 0: wait for all of it.
  if (!es) es = tr_wait_eoc(t, ZN_ZNP4_CHANNEL_NAME);
  if (!es) es = zn_znp4_read_greeting(t, &version);
  if (!es && log) {
    log_printf(log, LOG_DEBUG, nullptr, nullptr, 0, "ZNP4 version in use %s%u",
               ZN_ZNP4_GREETING_PREFIX, version);
  }
  // The version is the target's choice, so it is checked against both ends of the range this side
  // can speak.
  if (!es && (version < ZN_ZNP4_VERSION_MIN || version > ZN_ZNP4_VERSION_MAX)) {
    es = protocol("Incompatible ZNP4 version.");
  }
  // Done even after an error, as long as the connection works, so that channel 0 is left ready for
  // use; a failure here is merged and does not replace the first error.
  if (!tr_has_error(t)) es = es_merge(es, tr_reset_channel(t, ZN_ZNP4_CHANNEL_NAME));
  u32 pending = ZN_ZNP4_DEFAULT_PENDING_MENUS;
  u32 menu_count = ZN_ZNP4_DEFAULT_MENU_COUNT;
  u32 header_version = ZN_ZNP4_DEFAULT_HEADER_VERSION;
  if (!es) es = zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_CONTROL});
  if (!es) {
    es = zn_znp4_read_server_configuration(t, ZN_ZNP4_CHANNEL_CONTROL, &pending, &menu_count,
                                           &header_version);
  }
  if (!es) es = zn_znp4_check_server_configuration(menu_count, &header_version);
  if (es) {
    // The target never saw a menu: end its transaction if it still can.
    if (es_code(es) != ZN_ERROR_CANCELLED && !tr_has_error(t)) {
      // The cancel's own error is dropped, because es already holds the reason. An error that is
      // itself a cancellation is not answered with another.
      const u64 c = zn_znp4_cancel(t, es, log);
      if (c) es_free(c);
    }
    const u64 ended = end_transaction(t);
    if (ended) es_free(ended);
    set_error(request, transport(t, es));
    return;
  }
  // The smaller of the target's offer and the local setting wins: 8 offered and 4 set locally
  // gives 4. The setting is at least 1, but the target may have sent 0, hence the max in the call
  // below.
  pending = std::min(pending, clamp_setting(local, ZN_SETTING_ZNP4PendingMenuCount_, 1, 1024));
  menu_count = std::min(menu_count,
                        clamp_setting(local, ZN_SETTING_ZNP4MenuCount_, 1, ZN_ZNP4_MENU_COUNT_MAX));
  zn_znp4_replicate_source(session, link, t, version, request, menu_count,
                           std::max<u32>(pending, 1), props, source_buffer_size(local), observe,
                           log);
  const u64 ended = end_transaction(t);
  if (ended) {
    u64 lost = transport(t, ended);
    // A connection that breaks during the closing exchange does not undo a BLOB already settled or
    // transferred, and an earlier error stays. In those cases the late one is only freed.
    if (request->error == 0 && request->state != ZN_REPLICATE_SETTLED_BY_TAG &&
        request->state != ZN_REPLICATE_TRANSFERRED) {
      set_error(request, lost);
    } else {
      es_free(lost);
    }
  }
}

// ------------------------------------------------------------------ pull

void zn_znp4_client_replicate_open(zn_session_handle* session, zn_client* client,
                                   zn_replicate_request* request, u32 option, log_object* log,
                                   hx_observe_t* observe) {
  zn_replicate_request_check(request);
  zn_settings* local = zn_session_handle_get_settings(session);
  if (!same_settings(local, zn_client_get_settings(client))) {
    set_error(request, settings_differ());
    return;
  }
  transact_t* t = zn_client_get_transaction_package(client);
  zn_znp4_server_link link;
  link.session = zn_session_handle_get_transaction(session);
  link.settings = local;
  link.timeout_ms =
      static_cast<u32>(std::min<u64>(zn_client_get_stall_limit_ms(client), 0xFFFFFFFFu));
  // The caller writes the replication's operation-log line, once.
  link.operation_logging = false;

  zn_znp4_pull_request pull{};
  // The pulling side states its limits and wishes here; the server at the other end clamps the
  // counts before it uses them.
  pull.options = request->skip_compression ? u32{ZN_ZNP4_PULL_SKIP_COMPRESSION} : 0u;
  pull.version = ZN_ZNP4_VERSION_MAX;
  pull.pending = ZN_ZNP4_DEFAULT_PENDING_MENUS;
  pull.menu_count = ZN_ZNP4_DEFAULT_MENU_COUNT;
  // The compressed blocklets have to be expanded on this side, so it announces all the methods it
  // supports.
  pull.compression_set = hx_compress_set_all_supported();
  pull.tag = request->tag.empty()
                 ? nullptr
                 : zn_blob_tag_create(reinterpret_cast<const u8*>(request->tag.data()),
                                      request->tag.size());
  request->state = ZN_REPLICATE_TRANSFERRING;
  u64 es = zn_znp4_write_pull_request(t, ZN_ZNP4_CHANNEL_CONTROL, &pull);
  // The message has been written or has failed by now, so the tag is released in either case.
  if (pull.tag) zn_blob_tag_destroy(pull.tag);
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL);
  if (!es) es = zn_znp4_write_name(t, ZN_ZNP4_SOURCE_NAME);
  if (!es && !tr_has_error(t)) es = tr_reset_channel(t, ZN_ZNP4_CHANNEL_NAME);
  // The answer can come on either channel: a normal reply on the control channel, or a refusal on
  // the name channel.
  if (!es) es = zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_CONTROL, ZN_ZNP4_CHANNEL_NAME});
  u32 flags = 0;
  u16 version = 0;
  if (!es && tr_bytes_available(t, ZN_ZNP4_CHANNEL_CONTROL) == 0) {
    // A server that refused the transaction says "Cancelled" on channel 0.
    es = tr_wait_eoc(t, ZN_ZNP4_CHANNEL_NAME);
    u16 ignored = 0;
    // Normally this returns the refusal as an error. If a proper greeting comes instead, the peer
    // did not answer the pull request, so it is treated as incompatible and its version is not
    // used.
    if (!es) es = zn_znp4_read_greeting(t, &ignored);
    if (!es) es = protocol("Incompatible ZNP4 version.");
  }
  if (!es) es = zn_znp4_read_pull_reply(t, ZN_ZNP4_CHANNEL_CONTROL, &flags, &version);
  if (!es && log) {
    log_printf(log, LOG_DEBUG, nullptr, nullptr, 0, "ZNP4 version in use %s%u",
               ZN_ZNP4_GREETING_PREFIX, version);
  }
  if (!es && (version < ZN_ZNP4_VERSION_MIN || version > ZN_ZNP4_VERSION_MAX)) {
    es = protocol("Incompatible ZNP4 version.");
  }
  if (!es && !tr_has_error(t)) es = tr_reset_channel(t, ZN_ZNP4_CHANNEL_NAME);
  zn_znp4_menu_server_counts counts;
  if (!es) {
    zn_znp4_store_options options;
    options.skip_compaction = (option & ZN_ZNP4_OPTION_SKIP_COMPACTION) != 0;
    options.skip_compression = request->skip_compression;
    // Taken from the source's reply, because only the source has seen the flags in the stored
    // BLOB's header.
    options.skipped_filter = (flags & ZN_ZNP4_PULL_SKIPPED_FILTER) != 0;
    options.initial_reference_count = 1;
    // The local setting can lower the number of pending menus but not raise it above the default
    // that was announced in the pull request.
    const u32 pending =
        std::min<u32>(clamp_setting(local, ZN_SETTING_ZNP4PendingMenuCount_, 1, 1024),
                      ZN_ZNP4_DEFAULT_PENDING_MENUS);
    // Writes the tag straight into the request. counts.menus tells afterwards whether blocklets
    // were offered at all.
    es = zn_znp4_replicate_target(link, t, pending, options, version, &request->result_tag, observe,
                                  log, &counts);
  }
  const u64 ended = end_transaction(t);
  // Unlike in a push, a failed closing exchange makes a pull fail, unless an earlier error is
  // already there to report.
  if (es == 0) {
    es = ended;
  } else if (ended) {
    es_free(ended);
  }
  // A BLOB the target held already was settled by its tag: no menu came.
  if (es) {
    request->state = ZN_REPLICATE_TRANSFER_FAILED;
  } else {
    request->state = counts.menus == 0 ? ZN_REPLICATE_SETTLED_BY_TAG : ZN_REPLICATE_TRANSFERRED;
  }
  set_error(request, transport(t, es));
}

// ------------------------------------------------------------------ server

namespace {

// The source server's line of a BLOB a puller took (the puller logs its
// own).
void log_replicated(const zn_znp4_server_link& link, transact_t* t,
                    const zn_replicate_request* request, log_object* log) {
  // Only a transfer of blocklets counts as new; a BLOB settled by its tag is logged as matching.
  const bool fresh = request->state == ZN_REPLICATE_TRANSFERRED;
  // The result tag stays empty when no final reply was taken, as for a BLOB without blocklets; the
  // source's own tag is then logged.
  const std::string& result = request->result_tag.empty() ? request->tag : request->result_tag;
  zn_trans_replicate_log_blob(link.operation_logging, log, t, false, request->reference_count == 0,
                              fresh, reinterpret_cast<const u8*>(request->tag.data()),
                              reinterpret_cast<const u8*>(result.data()),
                              static_cast<u32>(request->tag.size()), nullptr);
}

}  // namespace

int zn_znp4_server_replicate(zn::pool_port* pool, const zn_znp4_server_link& link, transact_t* t,
                             log_object* log) {
  u64 es = tr_reset_channel(t, ZN_ZNP4_CHANNEL_NAME);
  zn_znp4_pull_request pull{};
  if (!es) es = zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_CONTROL});
  if (!es) es = zn_znp4_read_pull_request(t, ZN_ZNP4_CHANNEL_CONTROL, &pull);
  // With the connection broken or the puller silent there is nobody to answer, so the tag and the
  // error are released and the connection is closed without an EOT exchange.
  if (tr_has_error(t) || (es && es_code(es) == ZN_ERROR_TIMED_OUT)) {
    if (pull.tag) zn_blob_tag_destroy(pull.tag);
    if (es) {
      zn_trans_log_error_stack(log, es);
      es_free(es);
    }
    return ZN_TRANS_CLOSE;
  }
  // The lower of the two highest versions is used: a puller that offers more than this side speaks
  // gets ZN_ZNP4_VERSION_MAX, and one below the minimum is refused.
  const u32 version = std::min<u32>(pull.version, ZN_ZNP4_VERSION_MAX);
  if (log) log_printf(log, LOG_DEBUG, nullptr, nullptr, 0, "ZNP4 version %u.", version);
  if (!es && version < ZN_ZNP4_VERSION_MIN) es = protocol("Incompatible ZNP4 version.");
  // Nothing can be looked up without a tag; the puller learns it in 701.
  if (!es && (pull.tag == nullptr || zn_blob_tag_get_width(pull.tag) == 0)) {
    es = protocol("Pull request without a BLOB tag.");
  }
  if (!es && zn_blob_tag_get_width(pull.tag) != zn_settings_get_tag_width(link.settings)) {
    es = protocol("Pull request BLOB tag has the wrong width.");
  }

  zn_session_handle* session = nullptr;
  // The handle is built on the link's existing transaction and is destroyed below, after the
  // request has been used.
  if (!es) es = zn_session_handle_create_borrowed(pool, link.session, log, &session);
  zn_replicate_request* request = nullptr;
  zn_znp_blob_properties props{};
  if (!es) {
    request = zn_replicate_request_create(
        zn_blob_tag_get_bytes(pull.tag), static_cast<u32>(zn_blob_tag_get_width(pull.tag)),
        pull.compression_set, (pull.options & ZN_ZNP4_PULL_SKIP_COMPRESSION) != 0, 1, true);
    // Read before the reply is sent, so a BLOB that cannot be found is still answered with an
    // error message instead of a reply.
    es = read_properties(session, request, log, &props);
  }
  // The request holds its own copy of the tag bytes by now, so this is released on both the good
  // and the failed path.
  if (pull.tag) zn_blob_tag_destroy(pull.tag);
  int result = ZN_TRANS_DONE;
  if (es) {
    zn_trans_log_error_stack(log, es);
    // The puller receives the error itself on the control channel. es is then replaced by the
    // result of that write, so the block near the end logs only a failure to deliver it.
    u64 w = zn_znp4_write_error(t, ZN_ZNP4_CHANNEL_CONTROL, es);
    if (!w) w = tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL);
    es_free(es);
    es = w;
    result = ZN_TRANS_DONE_STAY;
  } else {
    es = zn_znp4_write_pull_reply(
        t, ZN_ZNP4_CHANNEL_CONTROL,
        (props.header_flags & ZN_BLOB_FLAG_SKIPPED_FILTER) ? u32{ZN_ZNP4_PULL_SKIPPED_FILTER} : 0u,
        static_cast<u16>(version));
    if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_CONTROL);
    if (!es) {
      warn_corrupt(log, props);
      // The counts come from the peer, so they are brought into range here; a pending count of 0
      // becomes 1, and one of 5000 becomes 1024.
      zn_znp4_replicate_source(session, link, t, version, request,
                               std::clamp<u32>(pull.menu_count, 1, ZN_ZNP4_MENU_COUNT_MAX),
                               std::clamp<u32>(pull.pending, 1, 1024), props,
                               source_buffer_size(link.settings), tr_get_observe(t), log);
      es = zn_replicate_request_get_error(request);
      if (es) {
        result = ZN_TRANS_DONE_STAY;
      } else {
        log_replicated(link, t, request, log);
      }
    }
    if (es) {
      zn_trans_log_error_stack(log, es);
      es_free(es);
      // Already logged and freed, so it is cleared to keep the common block below from doing both
      // again.
      es = 0;
    }
  }
  // Null when an earlier step failed before the request was created, which destroy accepts.
  zn_replicate_request_destroy(request);
  if (session) {
    const u64 d = zn_session_handle_destroy(session, log);
    if (d) es_free(d);
  }
  if (es) {
    zn_trans_log_error_stack(log, es);
    es_free(es);
  }
  // After a refusal or a failed replication the transaction is still ended properly if the
  // connection works, so the puller's own EOT exchange can finish. Only a lost connection or a
  // failed exchange closes it.
  if (tr_has_error(t)) return ZN_TRANS_CLOSE;
  if (u64 end = end_transaction(t)) {
    zn_trans_log_error_stack(log, end);
    es_free(end);
    return ZN_TRANS_CLOSE;
  }
  return result;
}
