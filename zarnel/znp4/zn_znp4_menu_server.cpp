#include "zarnel/znp4/zn_znp4_menu_server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_msg.h"
#include "zarnel/znp4/zn_znp4_received.h"
#include "zarnel/znp4/zn_znp4_verify_pool.h"

namespace {

constexpr u32 kQueuedMag1 = 0x4BA3D9E4;
constexpr u32 kQueuedMag2 = 0xE853C33E;
constexpr const char* kRetry = "Replicating by hash failed. Requesting data.";
// How long a failed server waits for the source's cancel.
constexpr u32 kCancelWaitMs = 90 * 1000;

enum : u32 { STORE_NONE = 0, STORE_STORING = 1, STORE_TAGGED = 2, STORE_FINALISED = 3 };

u64 protocol(const char* text) { return es_create(ZN_ERROR_ZNP4_PROTOCOL, "%s", text); }

// One menu waiting to be stored.
struct queued_menu {
  u32 mag1 = kQueuedMag1;
  zn_znp4_menu_request request;  // the menu as read: flags, index, blocklets, tag, length
  std::vector<zn_znp4_match_entry> matches;
  std::vector<u8> requested;  // data asked for and its reply not yet read
  u32 next = 0;               // the next entry to store
  u32 needed = 0;             // entries whose data was asked for
  u32 result = ZN_ZNP4_MENU_RESULT_SUCCESS;
  u64 received = 0;  // data bytes received for it, as sent (compressed or not)
  // The arrival of its last parcel (tr_last_arrival): data for it must come
  // after it.
  u64 arrival = 0;
  u32 mag2 = kQueuedMag2;

  queued_menu() { zn_znp4_menu_request_initialise(&request); }
  ~queued_menu() {
    zn_znp4_menu_request_finalise(&request);
    mag1 = ~kQueuedMag1;
    mag2 = ~kQueuedMag2;
  }
  queued_menu(const queued_menu&) = delete;
  queued_menu& operator=(const queued_menu&) = delete;

  u32 count() const { return static_cast<u32>(zn_znp4_menu_request_count(&request)); }
  zn_parsed_blocklet* blocklet(u64 i) const { return zn_znp4_menu_request_get(&request, i); }
  bool has(u16 flag) const { return (request.flags & flag) != 0; }
  std::string tag() const {
    if (!request.tag) return "";
    return std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(request.tag)),
                       zn_blob_tag_get_width(request.tag));
  }
};

// The pending-hash key: the hash, then the length as big-endian u32.
std::string key_of(const zn_parsed_blocklet* b) {
  std::string k(reinterpret_cast<const char*>(b->hash.bytes), b->hash.width);
  const u64 n = b->length;
  for (int i = 3; i >= 0; i--) k.push_back(static_cast<char>(n >> (8 * i)));
  return k;
}

}  // namespace

struct zn_znp4_menu_server {
  u32 mag1;
  zn_znp4_server_link link;
  u32 queue_limit;
  std::deque<std::unique_ptr<queued_menu>> queue;
  zn::parsed_store_port* store = nullptr;
  zn::match_port* match = nullptr;
  u32 tag_mode = 0;  // BLOBTag: 0 Hash, 1 HashOfHashes, 2 Sequence
  u64 tag_width = 0;
  std::vector<u8> receive;  // the data of one blocklet reply
  u64 hash_width = 0;
  std::unordered_set<std::string> pending;  // keys of blocklets whose data is on its way
  hx_observe_t* observe = nullptr;
  u32 stream_state = ZN_ZNP4_STREAM_IDLE;
  u32 store_state = STORE_NONE;
  std::string tag;  // settled
  bool cancelled = false;
  bool lost_sync = false;  // a read on channel 4 failed part-way: its position is unknown
  zn_znp4_menu_server_counts counts;
  zn_znp4_store_options options;
  u32 version = 0;
  std::unique_ptr<zn_znp4_received_check> checker;
  zn_operation_statistics statistics;
  // Blocklet replies of the oldest menu read ahead of storing, so that their
  // hashes are checked in one batch: entries batch[batch_next..] in menu
  // order, their data in batch_buffer.
  struct received {
    u32 index = 0;
    u64 error = 0;  // owned: the entry fails with it when its turn comes
    u32 result = ZN_ZNP4_MENU_RESULT_SUCCESS;
    bool checked = false;  // false: compressed, checked when stored
    // The block it came as, in batch_buffer, once it decoded to the
    // blocklet (data NULL: it came plain, or has not been checked yet).
    zn::received_block block;
  };
  std::vector<received> batch;
  size_t batch_next = 0;
  std::vector<u8> batch_buffer;
  // The batch's checks, on worker threads; a compressed entry's plain bytes
  // land in its slot of plain_buffer. Both buffers are the connection
  // thread's (see ThreadBuffers), so no batch faults in fresh memory.
  std::unique_ptr<zn_znp4_verify_pool> pool;
  std::vector<u8> plain_buffer;
  // The batch after it, of the same menu: read from what has arrived while
  // the current one is stored, and checked on the pool meanwhile
  // (ahead_verifying until the pool's finish). Its entries, data and
  // decoded bytes swap with the current batch's when that one is used up.
  std::vector<received> ahead;
  std::vector<u8> ahead_buffer;
  std::vector<u8> ahead_plain;
  std::vector<zn_parsed_blocklet*> ahead_read;  // its checked blocklets
  std::vector<u64> ahead_errors;                // their checks' errors
  bool ahead_verifying = false;
  bool receive_sized = false;  // the socket's receive buffer holds a batch
  u32 mag2;
};

namespace {
void clear_batch(zn_znp4_menu_server* s);

// A connection stores BLOB after BLOB, each with a menu server of its own;
// the batch buffers (kBatch slots of the largest blocklet, megabytes) pass
// from one to the next on the thread instead of being zero-filled and
// faulted in again for every BLOB, which cost the connection thread more
// than a tenth of a first backup.
struct ThreadBuffers {
  std::vector<u8> batch;
  std::vector<u8> plain;
  std::vector<u8> ahead_batch;
  std::vector<u8> ahead_plain;
  bool lent = false;
};
thread_local ThreadBuffers t_buffers;

void borrow_buffers(zn_znp4_menu_server* s) {
  if (t_buffers.lent) return;  // a second server on this thread has its own
  t_buffers.lent = true;
  s->batch_buffer.swap(t_buffers.batch);
  s->plain_buffer.swap(t_buffers.plain);
  s->ahead_buffer.swap(t_buffers.ahead_batch);
  s->ahead_plain.swap(t_buffers.ahead_plain);
}

void return_buffers(zn_znp4_menu_server* s) {
  if (!t_buffers.lent || !t_buffers.batch.empty() || !t_buffers.plain.empty() ||
      !t_buffers.ahead_batch.empty() || !t_buffers.ahead_plain.empty())
    return;
  s->batch_buffer.swap(t_buffers.batch);
  s->plain_buffer.swap(t_buffers.plain);
  s->ahead_buffer.swap(t_buffers.ahead_batch);
  s->ahead_plain.swap(t_buffers.ahead_plain);
  t_buffers.lent = false;
}
}  // namespace

// ------------------------------------------------------------------ create, check, destroy

u64 zn_znp4_menu_server_create(const zn_znp4_server_link& link, hx_observe_t* observe, log_object*,
                               u32 queue_limit, u64 receive_buffer_size, u32 version,
                               const zn_znp4_store_options& options, zn_znp4_menu_server** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "Menu server NULL check.");
  auto s = std::make_unique<zn_znp4_menu_server>();
  s->mag1 = ZN_ZNP4_MENU_SERVER_MAG1;
  s->link = link;
  s->queue_limit = queue_limit < 1 ? 1 : queue_limit;
  s->tag_mode = static_cast<u32>(zn_settings_get_integer(link.settings, ZN_SETTING_BLOBTag));
  s->tag_width = zn_settings_get_tag_width(link.settings);
  s->receive.resize(receive_buffer_size);
  s->hash_width = zn_settings_get_hash_width(link.settings);
  s->pending.reserve(static_cast<size_t>(s->queue_limit) * 1024);
  s->observe = observe;
  s->options = options;
  s->version = version;
  s->checker = std::make_unique<zn_znp4_received_check>(
      zn_settings_get_hash_function(link.settings), receive_buffer_size);
  s->pool = std::make_unique<zn_znp4_verify_pool>(zn_settings_get_hash_function(link.settings),
                                                  receive_buffer_size, link.verify_workers);
  zn_operation_statistics_initialise(&s->statistics);
  borrow_buffers(s.get());
  s->mag2 = ZN_ZNP4_MENU_SERVER_MAG2;
  *out = s.release();
  return 0;
}

void zn_znp4_menu_server_check(const zn_znp4_menu_server* s) {
  // One message for the pointer and both words.
  HX_GUARD_CHECK(s, ZN_ZNP4_MENU_SERVER_MAG1, ZN_ZNP4_MENU_SERVER_MAG2,
                 "Corrupted Menu Server object", "Corrupted Menu Server object",
                 "Corrupted Menu Server object");
}

u64 zn_znp4_menu_server_close(zn_znp4_menu_server* s, log_object* log) {
  zn_znp4_menu_server_check(s);
  clear_batch(s);
  s->queue.clear();
  s->pending.clear();
  u64 es = 0;
  if (s->store) {
    if (!s->store->is_done()) {
      es = s->store->cancel();
      if (es) es_add(es, "ZNP4 store was not cancelled.");
    }
    s->store->destroy();
    s->store = nullptr;
  }
  (void)log;
  return es;
}

void zn_znp4_menu_server_destroy(zn_znp4_menu_server* s, log_object*) {
  zn_znp4_menu_server_check(s);
  HX_ASSERT(s->store == nullptr, "Store parsed not NULL");
  HX_ASSERT(s->queue.empty(), "Queue not empty");
  clear_batch(s);
  if (s->match) s->match->destroy();
  return_buffers(s);
  s->mag1 = ~ZN_ZNP4_MENU_SERVER_MAG1;
  s->mag2 = ~ZN_ZNP4_MENU_SERVER_MAG2;
  delete s;
}

// ------------------------------------------------------------------ accessors

bool zn_znp4_menu_server_is_ready(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  if (s->queue.empty()) return false;
  const queued_menu& m = *s->queue.front();
  return m.next >= m.count() || m.matches[m.next].state == ZN_ZNP4_MATCH_PRESENT ||
         s->batch_next < s->batch.size() || !s->ahead.empty();
}

bool zn_znp4_menu_server_accepts_menus(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  return s->queue.size() < s->queue_limit;
}

bool zn_znp4_menu_server_finalised(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  return s->counts.finalised > 0;
}

bool zn_znp4_menu_server_cancelled(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  return s->cancelled;
}

const std::string& zn_znp4_menu_server_tag(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  return s->tag;
}

std::string zn_znp4_menu_server_observe_pre_dedup(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  return std::to_string(s->counts.pre_dedup);
}

zn_znp4_menu_server_counts zn_znp4_menu_server_get_counts(const zn_znp4_menu_server* s) {
  zn_znp4_menu_server_check(s);
  return s->counts;
}

namespace {

using server = zn_znp4_menu_server;

void statistic(server* s, u32 id, i64 amount) {
  if (u64 es = s->link.session->add_statistic(id, amount)) es_free(es);
}

void observe_set(server* s, const char* key, const std::string& value) {
  if (s->observe) hx_observe_set_value(s->observe, key, value.c_str(), 0);
}

u32 reply_command(const server* s) { return zn_znp4_blocklet_reply_command(s->version); }

// What a compressed blocklet came as; none for a plain one.
zn::received_block block_of(const zn_parsed_blocklet* b) {
  zn::received_block block;
  if ((b->flags & ZN_BLOCKLET_COMPRESSED) == 0 || b->data == nullptr) return block;
  block.data = b->data;
  block.length = b->compressed_length;
  return block;
}

void remove_keys(server* s, const queued_menu& m) {
  for (u32 i = 0; i < m.count(); i++) s->pending.erase(key_of(m.blocklet(i)));
}

// Marks the first n entries of a batch checked: one whose check failed
// carries the check's error to its turn.
void take_checks(std::vector<server::received>* batch, size_t n, const u64* errors) {
  for (size_t k = 0; k < n; k++) {
    server::received& e = (*batch)[k];
    e.checked = true;
    if (errors[k]) {
      e.error = errors[k];
      e.result = ZN_ZNP4_MENU_RESULT_PROTOCOL;
      e.block = zn::received_block{};
    }
  }
}

// Takes the results of the batch ahead's checks, once the pool is done
// with it.
void finish_ahead(server* s) {
  if (!s->ahead_verifying) return;
  s->pool->finish();
  s->ahead_verifying = false;
  take_checks(&s->ahead, s->ahead_read.size(), s->ahead_errors.data());
  s->ahead_read.clear();
}

// Drops the replies read ahead, the batch ahead too once no worker reads
// it (a retry asks for them again; an answered or dropped menu needs them
// no more).
void clear_batch(server* s) {
  for (size_t k = s->batch_next; k < s->batch.size(); k++) {
    if (s->batch[k].error) es_free(s->batch[k].error);
  }
  s->batch.clear();
  s->batch_next = 0;
  finish_ahead(s);
  for (server::received& e : s->ahead) {
    if (e.error) es_free(e.error);
  }
  s->ahead.clear();
}

// Asks for the data of m's entries from `first` on that are not present.
u64 request_data(server* s, transact_t* t, queued_menu& m, u32 first, log_object* log, u64* count) {
  *count = 0;
  zn_znp4_blocklet_request r;
  const u16 flags =
      m.has(ZN_ZNP4_MENU_COMPRESSED_ENABLED) ? ZN_ZNP4_BLOCKLET_COMPRESSED_ACCEPTED : 0;
  zn_znp4_blocklet_request_initialise(&r, flags, m.request.tag, m.request.blocklets);
  array_t* entries = array_create(sizeof(zn_znp4_match_entry));
  array_append_elements(entries, m.matches.data(), m.matches.size());
  const u64 es = zn_znp4_blocklet_request_write(&r, s->version, t, ZN_ZNP4_CHANNEL_BLOCKLET, first,
                                                entries, log, count);
  array_destroy(entries);
  zn_znp4_blocklet_request_clear(&r);  // the menu keeps its tag and blocklets
  if (es) return es;
  for (u32 i = first; i < m.count(); i++) {
    if (m.matches[i].state != ZN_ZNP4_MATCH_PRESENT) m.requested[i] = 1;
  }
  s->counts.requested += *count;
  return 0;
}

// The parsed store, created with the first stored menu.
u64 ensure_store(server* s, const queued_menu* m, log_object* log) {
  if (s->store) return 0;
  if (s->store_state != STORE_NONE && s->store_state != STORE_FINALISED) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Invalid ZNP4 store state.");
  }
  zn::parsed_store_options o;
  o.skip_compaction = s->options.skip_compaction;
  o.skip_compression = s->options.skip_compression;
  o.skipped_filter = s->options.skipped_filter;
  o.initial_reference_count = s->options.initial_reference_count;
  if (m && s->version < ZN_ZNP4_VERSION_OPTIONS) {
    o.skip_compression = m->has(ZN_ZNP4_MENU_SKIP_COMPRESSION);
    o.skipped_filter = m->has(ZN_ZNP4_MENU_SKIPPED_FILTER);
  }
  (void)log;
  if (u64 es = s->link.session->create_parsed_store(o, &s->store)) return es;
  s->store_state = STORE_STORING;
  return 0;
}

// Settles the tag of what is stored so far (a tag menu, or a finish menu
// that came without one).
u64 tag_blob(server* s, queued_menu& m, log_object* log) {
  if (s->store_state != STORE_NONE && s->store_state != STORE_STORING) {
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Invalid ZNP4 store state.");
  }
  if (u64 es = ensure_store(s, &m, log)) return es;
  const u64 stored = s->store->get_length();
  if (m.request.blob_length != stored) {
    m.result = ZN_ZNP4_MENU_RESULT_LENGTH;
    return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                     "The source's BLOB length %lu is not the %lu bytes stored.",
                     m.request.blob_length, stored);
  }
  if (std::max(s->checker->meta_data_end(), s->pool->meta_data_end()) > stored) {
    // An earlier menu claimed a longer BLOB than was stored: its headers
    // would be put back past the end.
    m.result = ZN_ZNP4_MENU_RESULT_PROTOCOL;
    return es_create(ZN_ERROR_ZNP4_PROTOCOL, "Meta-data reaches past the %lu bytes stored.",
                     static_cast<unsigned long>(stored));
  }
  std::string computed(s->tag_width, '\0');
  if (u64 es = s->store->get_tag(reinterpret_cast<u8*>(computed.data()))) {
    m.result = ZN_ZNP4_MENU_RESULT_FINALISE;
    return es;
  }
  // With "Hash" the source names the tag, but it names the data it sent,
  // and a wrong one would file this BLOB under another BLOB's tag: it must
  // be the tag of what was stored.
  if (s->tag_mode == 0 && m.tag() != computed) {
    m.result = ZN_ZNP4_MENU_RESULT_TAG;
    return es_create(ZN_ERROR_ZNP4_PROTOCOL,
                     "The source's BLOB tag is not that of the data stored.");
  }
  s->tag = computed;
  s->store_state = STORE_TAGGED;
  return 0;
}

u64 finish_blob(server* s, transact_t* t, queued_menu& m, log_object* log) {
  if (s->store_state != STORE_TAGGED) {
    if (u64 es = tag_blob(s, m, log)) return es;
  }
  HX_ASSERT(!s->tag.empty(), "BLOB not tagged.");
  // The counts of the operation-log line, read before finishing ends the store.
  char counts[ZN_BLOB_STORE_MESSAGE_SIZE] = {};
  if (s->link.operation_logging && log) {
    zn::parsed_store_summary summary{};
    if (u64 es = s->store->get_summary(&summary)) {
      es_free(es);  // the line goes without its counts
    } else {
      // Stitches are the engine's: this side has no stitch counts of its own.
      const zn_blob_stitch_counts stitches{};
      zn_format_blob_store_counts(counts, &summary, &stitches);
    }
  }
  if (u64 es = s->store->finish(reinterpret_cast<const u8*>(s->tag.data()))) {
    m.result = ZN_ZNP4_MENU_RESULT_FINALISE;
    return es;
  }
  zn_znp4_log_replicated_blob(s->link, log, t, zn_znp4_replicated::fresh, s->tag, counts);
  s->store_state = STORE_FINALISED;
  s->counts.finalised++;
  return 0;
}

// The menu reply for m: `count` entries, the error (not freed), the tag
// when the menu settled one.
u64 write_reply(server* s, transact_t* t, const queued_menu& m, u32 count, bool end, u64 error,
                bool with_tag, log_object* log) {
  zn_znp4_menu_reply r;
  zn_znp4_menu_reply_initialise(&r);
  r.end = end ? 1 : 0;
  r.first_index = m.request.first_index;
  r.count = count;
  array_append_elements(r.entries, m.matches.data(), count);
  if (with_tag && !s->tag.empty()) {
    r.tag = zn_blob_tag_create(reinterpret_cast<const u8*>(s->tag.data()), s->tag.size());
  }
  r.error = error;
  if (s->store) {
    zn_operation_statistics st;
    zn_operation_statistics_initialise(&st);
    if (u64 es = s->store->operation_statistics(&st)) {
      es_free(es);
    } else {
      zn_operation_statistics_copy(&r.statistics, &st);
    }
  }
  if (s->observe) {
    observe_set(s, ZN_OPERATION_STATISTICS_KEY_VALID, r.statistics.valid ? "Yes" : "No");
    observe_set(s, ZN_OPERATION_STATISTICS_KEY_INPUT, std::to_string(r.statistics.input));
    observe_set(s, ZN_OPERATION_STATISTICS_KEY_UNIQUE_BEFORE,
                std::to_string(r.statistics.unique_before));
    observe_set(s, ZN_OPERATION_STATISTICS_KEY_UNIQUE_AFTER,
                std::to_string(r.statistics.unique_after));
  }
  u64 es = zn_znp4_menu_reply_write(&r, t, ZN_ZNP4_CHANNEL_MENU, log);
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_MENU);
  r.error = 0;  // the caller's
  zn_znp4_menu_reply_finalise(&r);
  return es;
}

// Reads and drops one blocklet reply.
u64 discard_reply(server* s, transact_t* t, log_object* log) {
  if (u64 es = zn_znp4_server_wait(t, s->link, {ZN_ZNP4_CHANNEL_BLOCKLET})) return es;
  u32 command = 0, length = 0;
  if (u64 es = zn_znp4_blocklet_reply_read_header(t, ZN_ZNP4_CHANNEL_BLOCKLET, &command, &length)) {
    return es;
  }
  if (command != reply_command(s)) return zn_znp4_unexpected_command(command);
  zn_parsed_blocklet b{};
  zn_znp4_blocklet_reply r;
  zn_znp4_blocklet_reply_initialise(&r, 0, 0, &b);
  u64 es = zn_znp4_blocklet_reply_read(&r, s->receive.data(), s->receive.size(), t,
                                       ZN_ZNP4_CHANNEL_BLOCKLET, nullptr, log, command, length);
  zn_znp4_blocklet_reply_finalise(&r);
  return es;
}

// The blocklet a stored hash turned out not to name after all: every reply
// already on its way is read and dropped, then every queued menu asks
// again, the oldest from the entry that failed.
u64 retry(server* s, transact_t* t, u32 failed, log_object* log) {
  if (log) log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0, "%s Retrying.", kRetry);
  clear_batch(s);
  for (auto& m : s->queue) {
    for (u32 i = m->next; i < m->count(); i++) {
      if (!m->requested[i]) continue;
      if (u64 es = discard_reply(s, t, log)) return es;
      m->requested[i] = 0;
      s->counts.replies_read++;
    }
  }
  bool oldest = true;
  for (auto& m : s->queue) {
    u64 count = 0;
    if (u64 es = request_data(s, t, *m, oldest ? failed : m->next, log, &count)) return es;
    statistic(s, ZN_STAT_REPLICATION_RESENDS, static_cast<i64>(count));
    oldest = false;
  }
  return 0;
}

// Reads the reply for entry i of m into `buffer` (room for one blocklet)
// and takes its description into the menu's entry; *result gets the menu
// result of a failure.
u64 read_one(server* s, transact_t* t, queued_menu& m, u32 i, u8* buffer, log_object* log,
             u32* result) {
  zn_parsed_blocklet* b = m.blocklet(i);
  *result = ZN_ZNP4_MENU_RESULT_PROTOCOL;
  if (!m.requested[i]) return protocol("Blocklet data was never requested.");
  u32 command = 0, length = 0;
  if (u64 es = zn_znp4_blocklet_reply_read_header(t, ZN_ZNP4_CHANNEL_BLOCKLET, &command, &length)) {
    return es;
  }
  if (command != reply_command(s)) return zn_znp4_unexpected_command(command);
  zn_parsed_blocklet got{};
  zn_znp4_blocklet_reply r;
  zn_znp4_blocklet_reply_initialise(&r, 0, 0, &got);
  u64 es = zn_znp4_blocklet_reply_read(&r, buffer, s->receive.size(), t, ZN_ZNP4_CHANNEL_BLOCKLET,
                                       nullptr, log, command, length);
  m.requested[i] = 0;
  s->counts.replies_read++;
  if (!es && r.error) {
    es = r.error;
    r.error = 0;
    *result = ZN_ZNP4_MENU_RESULT_RETRIEVE;
  }
  zn_znp4_blocklet_reply_finalise(&r);
  if (es) return es;
  const bool compressed = (got.flags & ZN_BLOCKLET_COMPRESSED) != 0;
  if (!zn_blocklet_hash_is_equal(&got.hash, &b->hash)) {
    es = protocol("Incompatible hashes during replicate.");
  } else if (got.data == nullptr) {
    es = protocol("Received blocklet missing blocklet data.");
  } else if (compressed && (b->flags & ZN_BLOCKLET_COMPRESSED) &&
             got.compressed_length != b->compressed_length) {
    es = protocol("Incompatible blocklet compressed lengths during replication.");
  } else if (got.length != b->length) {
    // Compared whatever the compression: the menu's length is what the
    // store offset advances by.
    es = protocol("Incompatible blocklet lengths during replication.");
  }
  if (es) return es;
  const u32 taken =
      ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_INCOMPRESSIBLE | ZN_BLOCKLET_SKIPPED_FILTER | 0x1;
  b->flags = (b->flags & ~taken) | (got.flags & taken);
  b->compressed_length = compressed ? got.compressed_length : 0;
  if (b->flags & ZN_BLOCKLET_META_DATA) b->input_length = got.input_length;
  b->data = got.data;
  if ((es = zn_parsed_blocklet_validate(b))) return es;
  m.received += compressed ? b->compressed_length : b->length;
  *result = ZN_ZNP4_MENU_RESULT_SUCCESS;
  return 0;
}

// The most replies read ahead of storing.
constexpr u32 kBatch = 64;

// Bytes a reply takes beyond its data, at most: header, flags, error block
// and the entry's fields.
constexpr u64 kReplyOverhead = 128;

// Takes what the socket already holds into the channels, without waiting,
// until channel 5 holds `want` bytes. The transaction package receives a
// parcel only when asked, so without this a batch would end with the
// parcel or two at hand and the batch hash would run with most of its
// lanes idle. A failure stays on the transaction for the next read.
void pull_ready(transact_t* t, u64 want) {
  while (tr_bytes_available(t, ZN_ZNP4_CHANNEL_BLOCKLET) < want && !tr_has_error(t) &&
         !tr_eot_received(t)) {
    bool ready = false;
    if (u64 es = tr_wait_receive(t, 0, &ready)) {
      es_free(es);
      return;
    }
    if (!ready) return;
  }
}

// The socket's receive buffer holds `bytes` at least. While the server
// hashes and stores a batch it reads nothing, and the system's automatic
// sizing, which follows what each read took, keeps the buffer near one
// batch's worth: the client then stalls in its writes as soon as the
// buffer fills. Room for the next batch lets the client send it meanwhile.
void size_receive_buffer(transact_t* t, u64 bytes) {
  cs_t* cs = tr_get_cs(t);
  hx_socket_t* so = cs != nullptr ? cs_get_socket(cs) : nullptr;
  if (so != nullptr) hx_socket_raise_buffer(so, HX_SOCKOPT_RCVBUF, bytes);
}

// Reads the replies of m's requested entries from i on into `into` (their
// data in `buffer`, a slot of `room` bytes each): the first waited for
// when `wait_first`, the rest while they have arrived (at most kBatch,
// never past a failure). `read` gets the blocklets read whole.
void read_replies(server* s, transact_t* t, queued_menu& m, u32 i, bool wait_first,
                  std::vector<server::received>* into, u8* buffer,
                  std::vector<zn_parsed_blocklet*>* read, log_object* log) {
  const u64 room = s->receive.size();
  for (u32 j = i; j < m.count() && into->size() < kBatch; j++) {
    if (!m.requested[j]) {
      if (m.matches[j].state == ZN_ZNP4_MATCH_PRESENT) continue;
      if (j > i) break;  // the entry's data was never asked for: its turn reports it
      if (!wait_first) break;
    }
    if ((j > i || !wait_first) && tr_bytes_available(t, ZN_ZNP4_CHANNEL_BLOCKLET) == 0) break;
    server::received e;
    e.index = j;
    e.error = read_one(s, t, m, j, buffer + into->size() * room, log, &e.result);
    into->push_back(e);
    if (e.error) break;
    read->push_back(m.blocklet(j));
  }
  // The checks decode into the plain slots: the received blocks stay where
  // they were read, for the store.
  for (size_t k = 0; k < read->size(); k++) (*into)[k].block = block_of((*read)[k]);
}

// The bytes m's requested entries from i on take (at most kBatch).
u64 batch_bytes(const queued_menu& m, u32 i) {
  u64 want = 0;
  for (u32 j = i, n = 0; j < m.count() && n < kBatch; j++) {
    if (!m.requested[j]) continue;
    want += ZN_ZNP4_HEADER_SIZE + kReplyOverhead + m.blocklet(j)->length;
    n++;
  }
  return want;
}

// Reads the next batch of m behind the current one from what has arrived
// and starts its checks on the pool's workers, so they run while this
// thread stores the current batch. Nothing when the current batch ended
// on a failure or the menu's end, or when nothing has arrived.
void start_ahead(server* s, transact_t* t, queued_menu& m, log_object* log) {
  if (s->batch.empty() || s->batch.back().error || s->pool->workers() < 2) return;
  const u32 i = s->batch.back().index + 1;
  if (i >= m.count()) return;
  pull_ready(t, batch_bytes(m, i));
  const u64 room = s->receive.size();
  if (s->ahead_buffer.size() < room * kBatch) s->ahead_buffer.resize(room * kBatch);
  s->ahead_read.clear();
  read_replies(s, t, m, i, false, &s->ahead, s->ahead_buffer.data(), &s->ahead_read, log);
  if (s->ahead_read.empty()) return;
  const u64 slot = room + ZN_PARSED_BLOCKLET_PREFIX;
  if (s->ahead_plain.size() < slot * kBatch) s->ahead_plain.resize(slot * kBatch);
  s->ahead_errors.assign(s->ahead_read.size(), 0);
  s->pool->start(s->ahead_read.data(), s->ahead_read.size(), m.request.blob_length,
                 s->ahead_plain.data(), slot, s->ahead_errors.data());
  s->ahead_verifying = true;
}

// Makes the batch ahead the current one when it begins at entry i of m.
bool take_ahead(server* s, u32 i) {
  if (s->ahead.empty() || s->ahead.front().index != i) return false;
  finish_ahead(s);
  s->batch.clear();
  s->batch.swap(s->ahead);
  s->batch_next = 0;
  s->batch_buffer.swap(s->ahead_buffer);
  s->plain_buffer.swap(s->ahead_plain);
  return true;
}

// The replies of m's requested entries from i on: the batch read ahead
// when there is one, else read now, the first waited for and the rest
// while they have arrived, and checked side by side (the plain ones'
// hashes in one batch). The next batch is then read ahead from what has
// arrived.
void fill_batch(server* s, transact_t* t, queued_menu& m, u32 i, log_object* log) {
  if (!take_ahead(s, i)) {
    clear_batch(s);
    const u64 room = s->receive.size();
    if (!s->receive_sized) {
      size_receive_buffer(t, (room + ZN_ZNP4_HEADER_SIZE + kReplyOverhead) * kBatch);
      s->receive_sized = true;
    }
    pull_ready(t, batch_bytes(m, i));
    if (s->batch_buffer.size() < room * kBatch) s->batch_buffer.resize(room * kBatch);
    std::vector<zn_parsed_blocklet*> read;
    read_replies(s, t, m, i, true, &s->batch, s->batch_buffer.data(), &read, log);
    // Decompressed and hashed side by side; stored one by one in menu order.
    const u64 slot = room + ZN_PARSED_BLOCKLET_PREFIX;
    if (s->plain_buffer.size() < slot * kBatch) s->plain_buffer.resize(slot * kBatch);
    std::vector<u64> errors(read.size());
    s->pool->verify(read.data(), read.size(), m.request.blob_length, s->plain_buffer.data(), slot,
                    errors.data());
    take_checks(&s->batch, read.size(), errors.data());
  }
  start_ahead(s, t, m, log);
}

// Stores entry i of m, whose reply was read ahead (reading it now when it
// was not).
u64 receive_one(server* s, transact_t* t, queued_menu& m, u32 i, log_object* log) {
  if (s->batch_next == s->batch.size()) {
    const u64 available = tr_bytes_available(t, ZN_ZNP4_CHANNEL_BLOCKLET);
    if (s->ahead.empty() && available < ZN_ZNP4_HEADER_SIZE + m.blocklet(i)->length) {
      // The rest is still on its way: let the store work meanwhile.
      if (u64 es = s->store->flush()) {
        m.result = ZN_ZNP4_MENU_RESULT_DATA;
        return es;
      }
    }
    fill_batch(s, t, m, i, log);
  }
  server::received& e = s->batch[s->batch_next];
  if (e.index != i) {
    // Read ahead for another entry: this one's data was never asked for.
    m.result = ZN_ZNP4_MENU_RESULT_PROTOCOL;
    return protocol("Blocklet data was never requested.");
  }
  s->batch_next++;
  zn_parsed_blocklet* b = m.blocklet(i);
  u64 es = e.error;
  e.error = 0;
  if (!es && !e.checked) {
    e.block = block_of(b);
    es = s->checker->check(b, m.request.blob_length);
  }
  if (es) {
    m.result = e.result != ZN_ZNP4_MENU_RESULT_SUCCESS ? e.result : ZN_ZNP4_MENU_RESULT_PROTOCOL;
    clear_batch(s);
    return es;
  }
  // Only a block that decoded to the blocklet, whose hash matched, goes
  // on beside the plain bytes.
  const u32 state = m.matches[i].state;
  const zn::add_way way = state == ZN_ZNP4_MATCH_FLAGGED     ? zn::add_way::new_copy
                          : state == ZN_ZNP4_MATCH_UNCHECKED ? zn::add_way::matched
                                                             : zn::add_way::unmatched;
  es = s->store->add_received(*b, e.block, way);
  b->data = nullptr;  // the batch buffer is reused
  if (es) {
    m.result = ZN_ZNP4_MENU_RESULT_DATA;
    clear_batch(s);
  }
  return es;
}

// Removes the oldest menu and answers it (error: not freed).
u64 answer_oldest(server* s, transact_t* t, u64 error, log_object* log) {
  clear_batch(s);
  std::unique_ptr<queued_menu> m = std::move(s->queue.front());
  s->queue.pop_front();
  const bool settles = m->has(ZN_ZNP4_MENU_FINISH) || m->has(ZN_ZNP4_MENU_TAG);
  const bool end = m->has(ZN_ZNP4_MENU_FINISH) && !error;
  u64 es = 0;
  if (!tr_has_error(t)) {
    es = write_reply(s, t, *m, m->next, end, error, settles && !error, log);
  }
  u64 present = 0;
  for (u32 i = 0; i < m->next; i++) {
    if (m->matches[i].state == ZN_ZNP4_MATCH_PRESENT) present++;
  }
  statistic(s, ZN_STAT_REPLICATE_BLOB_DATA_RECEIVED_SIZE, static_cast<i64>(m->received));
  statistic(s, ZN_STAT_REPLICATE_BLOCKLETS_RECEIVED, m->next);
  statistic(s, ZN_STAT_REPLICATE_BLOCKLETS_BY_HASH_RECEIVED, static_cast<i64>(present));
  remove_keys(s, *m);
  // A menu that finished the BLOB ended the store: there is nothing left
  // to flush, and the local store refuses a call after its end.
  if (s->store && !s->store->is_done()) {
    if (u64 f = s->store->flush()) es = es_merge(es, f);
  }
  return es;
}

// Whether the source may send the blocklet bytes whose first parcel
// arrived as number `arrival`: some menu that came before them waits for
// data it asked for (its reply unread, or read ahead into the batch), or
// a menu that came before them is still unread (it may ask for them; its
// turn comes first).
bool data_may_be_asked_for(const server* s, transact_t* t, u64 arrival) {
  if (s->batch_next < s->batch.size() || !s->ahead.empty()) return true;
  if (tr_bytes_available(t, ZN_ZNP4_CHANNEL_MENU) > 0 &&
      tr_next_arrival(t, ZN_ZNP4_CHANNEL_MENU) < arrival) {
    return true;
  }
  for (const std::unique_ptr<queued_menu>& m : s->queue) {
    if (m->arrival > arrival) continue;
    for (u8 r : m->requested) {
      if (r) return true;
    }
  }
  return false;
}

// Stores the oldest menu as far as the data at hand allows.
u64 process(server* s, transact_t* t, bool corrupt_source, log_object* log) {
  if (s->queue.empty()) return 0;
  queued_menu& m = *s->queue.front();
  u64 es = ensure_store(s, &m, log);
  if (es) m.result = ZN_ZNP4_MENU_RESULT_DATA;
  while (!es && m.next < m.count()) {
    const u32 i = m.next;
    zn_parsed_blocklet* b = m.blocklet(i);
    zn_znp4_match_entry& e = m.matches[i];
    if (e.state == ZN_ZNP4_MATCH_PRESENT) {
      // The run of present entries goes to the store in one call, each
      // with its cluster as the hint.
      u32 run = 0;
      while (i + run < m.count() && m.matches[i + run].state == ZN_ZNP4_MATCH_PRESENT) {
        m.blocklet(i + run)->cluster = m.matches[i + run].cluster;
        run++;
      }
      u64 added = 0;
      es = s->store->add_hashes(b, run, &added);
      for (u64 k = 0; k < added; k++) {
        s->counts.blocklets++;
        s->counts.pre_dedup += m.blocklet(i + k)->input_length;
      }
      m.next += static_cast<u32>(added);
      if (es) {
        m.result = ZN_ZNP4_MENU_RESULT_HASH;
        break;
      }
      if (added < run) {
        // The store no longer holds what the match (or an earlier menu)
        // promised: ask for the data after all.
        zn_znp4_match_entry& lost = m.matches[m.next];
        lost.state = ZN_ZNP4_MATCH_MISSING;
        lost.cluster = 0;
        m.needed++;
        if ((es = retry(s, t, m.next, log))) {
          m.result = ZN_ZNP4_MENU_RESULT_PROTOCOL;
          break;
        }
      }
      if ((es = ms_check_termination())) break;
      continue;
    } else {
      if (s->batch_next == s->batch.size() && s->ahead.empty() &&
          tr_bytes_available(t, ZN_ZNP4_CHANNEL_BLOCKLET) == 0) {
        // Waiting for data: the store works meanwhile.
        if ((es = s->store->flush())) {
          m.result = ZN_ZNP4_MENU_RESULT_DATA;
          break;
        }
        return 0;
      }
      (void)corrupt_source;  // every blocklet is checked in full
      if ((es = receive_one(s, t, m, i, log))) break;
    }
    s->counts.blocklets++;
    s->counts.pre_dedup += b->input_length;
    m.next++;
    if ((es = ms_check_termination())) break;
  }
  if (!es && m.next == m.count()) {
    if (m.has(ZN_ZNP4_MENU_TAG)) es = tag_blob(s, m, log);
    if (!es && m.has(ZN_ZNP4_MENU_FINISH)) es = finish_blob(s, t, m, log);
  }
  if (es) {
    zn_znp4_menu_result_add_error(
        es, m.result == ZN_ZNP4_MENU_RESULT_SUCCESS ? ZN_ZNP4_MENU_RESULT_PROTOCOL : m.result);
    return es_merge(es, answer_oldest(s, t, es, log));
  }
  if (m.next == m.count()) return answer_oldest(s, t, 0, log);
  return 0;
}

// The state check of a stored menu; -1 class errors (ES_NO_CODE).
u64 check_sequence(server* s, const queued_menu& m) {
  const bool open = m.has(ZN_ZNP4_MENU_OPEN);
  switch (s->stream_state) {
    case ZN_ZNP4_STREAM_IDLE:
    case ZN_ZNP4_STREAM_FINISHED:
      if (!open) {
        return es_create(ES_NO_CODE,
                         "Invalid ZNP4 server command sequence. Only idle server streams may be "
                         "opened.");
      }
      return 0;
    case ZN_ZNP4_STREAM_OPEN:
      if (open) {
        return es_create(ES_NO_CODE,
                         "Invalid ZNP4 server command sequence. Server stream is already open.");
      }
      return 0;
    default:
      if (open || m.has(ZN_ZNP4_MENU_TAG) || !m.has(ZN_ZNP4_MENU_FINISH) || m.count() != 0) {
        return es_create(ES_NO_CODE,
                         "Invalid ZNP4 server command sequence. Server stream is tagged.");
      }
      return 0;
  }
}

// Reads a menu and queues it, or answers it at once (a question, or a
// refusal). Nothing of a refused menu is stored.
u64 read_menu(server* s, transact_t* t, u32 command, u32 length, log_object* log) {
  auto m = std::make_unique<queued_menu>();
  u64 es = zn_znp4_menu_request_read(&m->request, command, length, t, ZN_ZNP4_CHANNEL_MENU, log);
  if (es) {
    // The menu's fields cannot be trusted: the refusal names none. What
    // follows on the channel cannot be read either, so the transfer ends
    // after this reply.
    s->lost_sync = true;
    zn_znp4_menu_request_clear(&m->request);
    m->request.first_index = 0;
    m->request.flags = 0;
    if (!tr_has_error(t)) es = es_merge(es, write_reply(s, t, *m, 0, false, es, false, log));
    return es;
  }
  s->counts.menus++;
  m->arrival = tr_last_arrival(t, ZN_ZNP4_CHANNEL_MENU);
  const u32 n = m->count();
  m->matches.assign(n, zn_znp4_match_entry{ZN_ZNP4_MATCH_MISSING, 0});
  m->requested.assign(n, 0);
  std::vector<u8> inserted(n, 0);
  for (u32 i = 0; i < n && !es; i++) {
    if (m->blocklet(i)->hash.width != s->hash_width) {
      es = protocol("Incorrect hash length.");
    }
  }
  for (u32 i = 0; i < n && !es; i++) {
    if (s->pending.insert(key_of(m->blocklet(i))).second) {
      inserted[i] = 1;
    } else {
      m->matches[i].state = ZN_ZNP4_MATCH_PRESENT;
    }
  }
  if (!es && n > 0) {
    if (!s->match) es = s->link.session->create_match(&s->match);
    std::vector<zn::match_entry> answers(n);
    for (u32 i = 0; i < n; i++) {
      if (m->matches[i].state == ZN_ZNP4_MATCH_PRESENT)
        answers[i].answer = zn::match_answer::present;
    }
    if (!es) es = s->match->match(m->blocklet(0), n, answers.data());
    if (es) {
      es_add(es, "Error storing BLOB.");
      m->result = ZN_ZNP4_MENU_RESULT_MATCH;
    }
    for (u32 i = 0; i < n && !es; i++) {
      zn_znp4_match_entry& e = m->matches[i];
      if (e.state == ZN_ZNP4_MATCH_PRESENT) continue;  // data on its way in another entry
      switch (answers[i].answer) {
        case zn::match_answer::present:
          e = {ZN_ZNP4_MATCH_PRESENT, answers[i].cluster};
          break;
        case zn::match_answer::flagged:
          e = {ZN_ZNP4_MATCH_FLAGGED, answers[i].cluster};
          break;
        case zn::match_answer::unchecked:
          e = {ZN_ZNP4_MATCH_UNCHECKED, 0};
          break;
        default:  // missing, or a collision: the data is needed
          e = {ZN_ZNP4_MATCH_MISSING, 0};
          break;
      }
    }
  }
  const bool store = m->has(ZN_ZNP4_MENU_STORE);
  if (!es && store) es = check_sequence(s, *m);
  if (!es && store) {
    for (u32 i = 0; i < n; i++) {
      if (m->matches[i].state != ZN_ZNP4_MATCH_PRESENT) m->needed++;
    }
    observe_set(s, "Skip Compression", m->has(ZN_ZNP4_MENU_SKIP_COMPRESSION) ? "Yes" : "No");
    observe_set(s, "Compressed Blocklets Enabled",
                m->has(ZN_ZNP4_MENU_COMPRESSED_ENABLED) ? "Yes" : "No");
    u64 count = 0;
    es = request_data(s, t, *m, 0, log, &count);
    if (!es) {
      if (m->has(ZN_ZNP4_MENU_OPEN)) s->stream_state = ZN_ZNP4_STREAM_OPEN;
      if (m->has(ZN_ZNP4_MENU_TAG)) s->stream_state = ZN_ZNP4_STREAM_TAGGED;
      if (m->has(ZN_ZNP4_MENU_FINISH)) s->stream_state = ZN_ZNP4_STREAM_FINISHED;
      s->queue.push_back(std::move(m));
      return ms_check_termination();
    }
  }
  // A question, or a refusal: answered at once, its keys taken back.
  if (es && m->result == ZN_ZNP4_MENU_RESULT_SUCCESS) m->result = ZN_ZNP4_MENU_RESULT_PROTOCOL;
  if (es) zn_znp4_menu_result_add_error(es, m->result);
  u64 w = 0;
  if (!tr_has_error(t)) {
    // Nothing was finalised (a question stores nothing): never the end flag.
    w = write_reply(s, t, *m, es ? 0 : n, false, es, false, log);
  }
  for (u32 i = 0; i < n; i++) {
    if (inserted[i]) s->pending.erase(key_of(m->blocklet(i)));
  }
  return es_merge(es, w);
}

u64 answer_cancel(server* s, transact_t* t, u32 length, log_object* log) {
  u64 reason = 0;
  u64 es = zn_znp4_cancel_request_read(t, ZN_ZNP4_CHANNEL_MENU, length, &reason);
  if (es) {
    s->lost_sync = true;
    return es;
  }
  if (log) log_printf(log, LOG_INFORMATION, nullptr, nullptr, 0, "ZNP server cancelled.");
  clear_batch(s);
  s->queue.clear();
  s->pending.clear();
  es = zn_znp4_write_cancel_reply(t, ZN_ZNP4_CHANNEL_MENU);
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_MENU);
  s->counts.cancels++;
  s->cancelled = true;
  return es_merge(reason, es);
}

u64 answer_stitch(server* s, transact_t* t, u32 length, log_object* log) {
  zn_znp4_stitch_request request;
  zn_znp4_stitch_request_initialise(&request, 0, nullptr, 0, 0, 0);
  u64 es = zn_znp4_stitch_request_read(&request, length, t, ZN_ZNP4_CHANNEL_MENU);
  if (es) {
    s->lost_sync = true;
    return es;
  }
  zn_znp4_stitch_reply reply;
  zn_znp4_stitch_reply_initialise(&reply);
  u64 failure = 0;
  if (s->tag_mode == 0) {
    // With "Hash" the tag is the source's digest of the data; a stitched
    // range would not be in it.
    failure = es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
  } else if (!s->queue.empty()) {
    // The range belongs after the queued menus' blocklets, which are not
    // stored yet.
    failure = protocol("Stitch request while menus are pending.");
  } else if (zn_blob_tag_get_width(&request.tag) != s->tag_width) {
    failure = protocol("Stitch request without a BLOB tag.");
  } else if (s->store_state == STORE_TAGGED) {
    failure =
        es_create(ES_NO_CODE, "Invalid ZNP4 server command sequence. Server stream is tagged.");
  } else if (!(failure = ensure_store(s, nullptr, log))) {
    u64 stitched = 0;
    bool flag = false;
    failure = s->store->stitch(zn_blob_tag_get_bytes(&request.tag), request.offset, request.length,
                               request.flag != 0, &stitched, &flag);
    reply.length = stitched;
    reply.flag = flag ? 1 : 0;
  }
  reply.error = failure;
  s->counts.stitches++;
  es = zn_znp4_stitch_reply_write(&reply, t, ZN_ZNP4_CHANNEL_MENU);
  if (!es) es = tr_flush(t, ZN_ZNP4_CHANNEL_MENU);
  zn_znp4_stitch_reply_finalise(&reply);
  return es;
}

// After a failure the source learns it from a reply and cancels; what it
// sent meanwhile is read and dropped until the cancel comes.
u64 wait_for_cancel(server* s, transact_t* t, log_object* log) {
  zn_znp4_server_link link = s->link;
  link.timeout_ms = kCancelWaitMs;
  for (;;) {
    if (u64 n = tr_bytes_available(t, ZN_ZNP4_CHANNEL_BLOCKLET)) {
      bool complete = false;
      u64 count = 0;
      if (u64 es = tr_read_exact(t, ZN_ZNP4_CHANNEL_BLOCKLET, nullptr, n, &complete, &count)) {
        return es;
      }
    }
    if (tr_bytes_available(t, ZN_ZNP4_CHANNEL_MENU) == 0 &&
        tr_eoc_received(t, ZN_ZNP4_CHANNEL_MENU)) {
      return protocol("Unexpected EOC");
    }
    u64 es = zn_znp4_server_wait(t, link, {ZN_ZNP4_CHANNEL_MENU, ZN_ZNP4_CHANNEL_BLOCKLET});
    if (es) {
      if (es_code(es) == ZN_ERROR_TIMED_OUT) {
        es_free(es);
        return protocol("Timeout waiting for cancel request.");
      }
      return es;
    }
    if (tr_bytes_available(t, ZN_ZNP4_CHANNEL_MENU) == 0) continue;
    u32 command = 0, length = 0;
    if ((es = zn_znp4_read_header(t, ZN_ZNP4_CHANNEL_MENU, &command, &length))) return es;
    if (command == ZN_ZNP4_MENU_REQUEST_V2 || command == ZN_ZNP4_MENU_REQUEST_V3) {
      zn_znp4_menu_request dropped;
      zn_znp4_menu_request_initialise(&dropped);
      es = zn_znp4_menu_request_read(&dropped, command, length, t, ZN_ZNP4_CHANNEL_MENU, log);
      zn_znp4_menu_request_finalise(&dropped);
      if (es) return es;
    } else if (command == ZN_ZNP4_CANCEL_REQUEST) {
      return answer_cancel(s, t, length, log);
    } else {
      return zn_znp4_unexpected_command(command);
    }
  }
}

bool transport_error(transact_t* t, u64 es) {
  return tr_has_error(t) || es_code(es) == ZN_ERROR_NETWORK || es_code(es) == ZN_ERROR_PROTOCOL ||
         es_code(es) == ES_TERMINATED;
}

}  // namespace

u64 zn_znp4_menu_server_run(zn_znp4_menu_server* s, transact_t* t, log_object* log,
                            bool corrupt_source) {
  zn_znp4_menu_server_check(s);
  s->counts.runs++;
  u64 es = 0;
  for (;;) {
    // Judged by the order the parcels arrived in, not by what the
    // package has queued so far, so that reading ahead on the receive
    // thread judges a source as reading on this thread does.
    if (tr_bytes_available(t, ZN_ZNP4_CHANNEL_BLOCKLET) > 0 &&
        !data_may_be_asked_for(s, t, tr_next_arrival(t, ZN_ZNP4_CHANNEL_BLOCKLET))) {
      es = protocol("Blocklet data was never requested.");
      break;
    }
    if (s->queue.size() >= s->queue_limit || tr_bytes_available(t, ZN_ZNP4_CHANNEL_MENU) == 0) {
      es = process(s, t, corrupt_source, log);
      if (!es) return 0;
      break;
    }
    u32 command = 0, length = 0;
    if ((es = zn_znp4_read_header(t, ZN_ZNP4_CHANNEL_MENU, &command, &length))) {
      s->lost_sync = true;
      break;
    }
    if (command == ZN_ZNP4_MENU_REQUEST_V2 || command == ZN_ZNP4_MENU_REQUEST_V3) {
      if (command != zn_znp4_menu_request_command(s->version)) {
        es = zn_znp4_unexpected_command(command);
        break;
      }
      if ((es = read_menu(s, t, command, length, log))) break;
    } else if (command == ZN_ZNP4_CANCEL_REQUEST) {
      return answer_cancel(s, t, length, log);
    } else if (command == ZN_ZNP4_STITCH_REQUEST) {
      if ((es = answer_stitch(s, t, length, log))) break;
    } else {
      es = zn_znp4_unexpected_command(command);
      break;
    }
    if ((es = ms_check_termination())) break;
  }
  if (!transport_error(t, es) && !s->cancelled && !s->lost_sync) {
    es = es_merge(es, wait_for_cancel(s, t, log));
  }
  return es;
}
