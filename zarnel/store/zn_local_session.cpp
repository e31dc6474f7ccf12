/*
 * Implements the engine's session port for a store held in a local pool, by passing each request
 * on to a transaction, to that transaction's pool or to a stream or parser built over the session.
 * The session keeps only the transaction and a log, and reaches the pool, its BLOB tree and its
 * statistics through the transaction on each call. Creation makes the transaction first and wraps
 * it; end() destroys both, so the port must not be used afterwards. The free functions go the
 * other way: they start from a port or a session handle, test that it is a local session, and hand
 * out its transaction, pool, queue or BLOBs.
 */
#include "zarnel/store/zn_local_session.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/blob/zn_blob_tree.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/journal/zn_session_journal.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_local_match.h"
#include "zarnel/store/zn_local_parsed_retrieval.h"
#include "zarnel/store/zn_local_parsed_store.h"
#include "zarnel/store/zn_retrieve_stream.h"
#include "zarnel/store/zn_store_parsed.h"
#include "zarnel/store/zn_store_stream.h"
#include "zarnel/view/zn_cluster_view.h"

namespace {

// The local floor's maintenance factory; NULL until it is installed.
std::atomic<zn_local_maintenance_factory> maintenance_factory{nullptr};

class local_session final : public zn::session_port {
 public:
  // Takes over a transaction that has already been created; the constructor itself cannot report
  // an error, so whatever may fail happens before it.
  local_session(zn_transaction* transaction, log_object* log)
      : transaction_(transaction), log_(log) {}

  zn_transaction* transaction() { return transaction_; }
  log_object* log() const { return log_; }

  // The stored log goes with the call, while mode, operation and wait style are passed through
  // unchanged, so a refusal by the transaction reaches the caller as it is.
  u64 operation_start(u32 mode, u32 operation, u32 wait_style) override {
    return zn_transaction_start_operation(transaction_, log_, mode, operation, wait_style);
  }
  bool in_operation() override { return zn_transaction_in_operation(transaction_); }
  u64 operation_finish() override {
    zn_transaction_finish_operation(transaction_);
    return 0;
  }

  // A BLOB that is not stored is an error here, unlike in query_blob, and `out` is then left
  // untouched. This lookup is also not counted as a query.
  u64 find_blob(const u8* tag, zn::blob_properties* out) override {
    zn_blob* blob = nullptr;
    // Calls the free function with this session as the port, so the not-found error is built in
    // one place. The last argument is null because the pool is not needed.
    const u64 es = zn_local_session_find_blob(this, tag, ZN_BLOB_LOCK_READ, log_, &blob, nullptr);
    if (es != 0) return es;
    out->reference_count = zn_blob_get_blob_reference_count(blob);
    out->length = zn_blob_get_length(blob);
    out->header_flags = zn_blob_get_flags(blob);
    out->lookup_flags = 0;
    // The properties are copied out first, since the BLOB belongs to this method and is gone after
    // this call. Every path that obtained a BLOB must reach it.
    zn_blob_destroy(blob);
    return 0;
  }

  // Answers from the tree without opening a BLOB. An unknown tag is a success with `out` all zero,
  // so a caller tells it apart by the contents and not by the code.
  u64 query_blob(const u8* tag, zn::blob_query* out) override {
    *out = zn::blob_query{};
    // Counted before the lookup, so queries that fail or find nothing are included.
    count_query();
    u8 found = 0;
    u64 references = 0;
    u64 length = 0;
    u32 flags = 0;
    u32 unique = 0;
    u32 lowest = 0;
    u32 highest = 0;
    const u64 es =
        zn_blob_tree_query_blob(tree(), tag, ZN_BLOB_LOCK_READ, log_, &found, &references, &length,
                                &flags, &unique, &lowest, &highest, nullptr);
    // One test serves two cases: on failure es carries the error, and when nothing was found es is
    // 0. Both leave `out` as cleared above.
    if (es != 0 || found == 0) return es;
    // The tree counts references in 64 bits and the port's field is filled with 32, so the value
    // is capped and not cut off: 5000000000 is reported as 4294967295, where a plain cast would
    // give 705032704.
    out->reference_count = static_cast<u32>(std::min<u64>(references, 0xFFFFFFFFu));
    out->length = length;
    out->flags = flags;
    out->unique_clusters = unique;
    out->lowest_cluster = lowest;
    out->highest_cluster = highest;
    return 0;
  }

  // The same tree query as query_blob, with null for each result that is not wanted. `exists`
  // separates a missing BLOB from one of length 0, and both outputs stay false and 0 on failure.
  u64 query_blob_length(const u8* tag, bool* exists, u64* length) override {
    *exists = false;
    *length = 0;
    count_query();
    u8 found = 0;
    u64 stored_length = 0;
    const u64 es =
        zn_blob_tree_query_blob(tree(), tag, ZN_BLOB_LOCK_READ, log_, &found, nullptr,
                                &stored_length, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (es != 0) return es;
    *exists = found != 0;
    *length = *exists ? stored_length : 0;
    return 0;
  }

  u64 add_statistic(u32 id, i64 amount) override {
    zn_statistics_add(zn_zarnel_get_statistics(pool()), log_, id, amount);
    return 0;
  }

  u64 tag_width() override { return zn_zarnel_get_tag_width(pool()); }

  u64 create_store_stream(const zn::store_stream_options& options, hx_observe_t* observe,
                          zn::store_stream_port** out) override {
    return zn_local_store_stream_create(this, log_, options, observe, out);
  }

  u64 create_parsed_store(const zn::parsed_store_options& options,
                          zn::parsed_store_port** out) override {
    return zn_local_parsed_store_create(this, options, log_, out);
  }

  u64 create_match(zn::match_port** out) override { return zn_local_match_create(this, log_, out); }

  u64 create_parsed_retrieval(const u8* tag, u64 compression_set, bool patterns,
                              zn::parsed_retrieval_port** out) override {
    return zn_local_parsed_retrieval_create(this, tag, compression_set, patterns, log_, out);
  }

  u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt, bool log_increment,
                                bool keep, zn_operation_statistics* out) override {
    // The check has to come before the cast below: 4294967295 passes, but 4294967296 would be cut
    // to 0 and the request would appear to add nothing.
    if (count > UINT32_MAX)
      return es_create(ZN_ERROR_INVALID_ARGUMENT,
                       "Internal reference #4C2E81B0.\nReference count %llu is too large.",
                       static_cast<unsigned long long>(count));
    return zn_store_parsed_increment_reference_count(
        transaction_, log_, tag, static_cast<u32>(count), allow_corrupt, log_increment, keep, out);
  }

  u64 create_retrieve_stream(const u8* tag, u32 buffer_mode, hx_observe_t* observe,
                             zn::retrieve_stream_port** out) override {
    return zn_local_retrieve_stream_create(this, log_, tag, buffer_mode, observe, out);
  }

  u64 create_maintenance(zn::maintenance_port** out) override {
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces or removes the factory in between.
    const zn_local_maintenance_factory factory = maintenance_factory.load();
    // The qualified name calls the base class's own version; an unqualified call would come back
    // to this override and recurse without end.
    if (factory == nullptr) return session_port::create_maintenance(out);
    return factory(this, transaction_, log_, out);
  }

  // Destroying the transaction makes the session's work durable (its view
  // and journal flushed, the pool's states and statistics saved) and gives
  // the journal back with whatever is still live in it, kept so that an
  // unclean stop lists it. Its failure is the session's answer: the work
  // may not be on disk, and only the caller can tell its client so.
  u64 end() override {
    // The transaction goes first, while the session and its log still exist. The result is held in
    // a local, which outlives the deletion below.
    u64 es = zn_transaction_destroy(transaction_, log_);
    if (es != 0) es_add(es, "Error ending the local session.");
    // Done on failure too, so the caller must drop the port whatever end() returns and cannot call
    // it again to retry.
    delete this;
    return es;
  }

 private:
  // Private, so that code outside the class cannot delete a session and skip the transaction's
  // destruction; end() is the way out.
  ~local_session() override = default;

  zn_blob_tree* tree() const { return zn_zarnel_get_blob_tree(pool()); }
  void count_query() {
    zn_statistics_add(zn_zarnel_get_statistics(pool()), log_, ZN_STAT_OP_QUERY_BLOB_COUNT, 1);
  }

  zn_zarnel* pool() const { return zn_transaction_get_zarnel(transaction_); }

  zn_transaction* transaction_;  // owned: the session's view and journal are its
  log_object* log_;              // the session's; may be NULL
};

// Code 7 for a session of another engine, naming the function.
u64 not_local(const char* function) { return zn_error_create_not_supported("3C7A91E2", function); }

// The cast checks the object's real type, so a port of another class gives null, as does a null
// port. Callers must test the result.
local_session* local_of(zn::session_port* port) { return dynamic_cast<local_session*>(port); }

// The local session of a handle, or NULL for another engine's session.
local_session* local_of(const zn_session_handle* session) {
  // The handle yields a session port, so this picks the overload above and does not call itself.
  return local_of(zn_session_handle_get_transaction(session));
}

}  // namespace

// The caller receives a session only on success. If the transaction cannot be created, nothing has
// been allocated here and `out` stays null.
u64 zn_local_session_create(zn_zarnel* pool, log_object* log, zn::session_port** out) {
  HX_ASSERT(pool != nullptr && pool->settings != nullptr && pool->statistics != nullptr &&
                pool->blob_tree != nullptr && pool->access != nullptr,
            "Local session needs an assembled pool.");
  *out = nullptr;
  zn_transaction* transaction = nullptr;
  if (u64 es = zn_transaction_create(pool, log, &transaction)) return es;
  *out = new local_session(transaction, log);
  return 0;
}

void zn_local_session_set_maintenance_factory(zn_local_maintenance_factory factory) {
  maintenance_factory.store(factory);
}

zn_transaction* zn_local_session_get_transaction(zn::session_port* port) {
  local_session* local = local_of(port);
  return local != nullptr ? local->transaction() : nullptr;
}

// The shared lookup behind the session's find_blob and the handle version below. It turns the
// tree's "no error, no BLOB" answer into a not-found error, so success always comes with a BLOB.
u64 zn_local_session_find_blob(zn::session_port* port, const u8* tag, u32 lock_type,
                               log_object* log, zn_blob** out, zn_zarnel** pool) {
  *out = nullptr;
  local_session* local = local_of(port);
  if (local == nullptr) return not_local(__func__);
  zn_zarnel* owner = zn_transaction_get_zarnel(local->transaction());
  // Set before the search, so the caller has the pool even when the lookup then fails.
  if (pool != nullptr) *pool = owner;
  // Skip mode: a sub-tree under repair does not hide an instance another
  // sub-tree holds; find fails with 17 only when it has nothing to offer.
  u64 es = zn_blob_tree_find_blob(zn_zarnel_get_blob_tree(owner), tag, lock_type, 0,
                                  ZN_BLOB_TREE_SKIP_UNAVAILABLE, log, nullptr, out);
  // Leaves on a real error or on a hit; what remains is a search that succeeded and found nothing.
  if (es != 0 || *out != nullptr) return es;
  zn_blob_tag shown;
  // The tag is a bare pointer without a length, so the pool's width tells how many bytes belong to
  // it. This copy serves only the error and is finalised once the error has been given it.
  zn_blob_tag_initialise(&shown, tag, zn_zarnel_get_tag_width(owner));
  es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
  zn_error_add_blob_not_found(es, &shown);
  zn_blob_tag_finalise(&shown);
  return es;
}

// The transaction stays owned by the session, so the pointer is good only until that session's
// end().
u64 zn_session_handle_get_local_transaction(const zn_session_handle* session,
                                            zn_transaction** out) {
  *out = nullptr;
  local_session* local = local_of(session);
  if (local == nullptr) return not_local(__func__);
  *out = local->transaction();
  return 0;
}

u64 zn_session_handle_get_local_zarnel(const zn_session_handle* session, zn_zarnel** out) {
  *out = nullptr;
  local_session* local = local_of(session);
  if (local == nullptr) return not_local(__func__);
  *out = zn_transaction_get_zarnel(local->transaction());
  return 0;
}

u64 zn_session_handle_get_retrieve_queue(const zn_session_handle* session,
                                         zn_retrieve_queue** out) {
  *out = nullptr;
  local_session* local = local_of(session);
  if (local == nullptr) return not_local(__func__);
  *out = zn_zarnel_get_retrieve_queue(zn_transaction_get_zarnel(local->transaction()));
  return 0;
}

u64 zn_session_handle_find_local_blob(const zn_session_handle* session, const u8* tag,
                                      u32 lock_type, log_object* log, zn_blob** out,
                                      zn_zarnel** pool) {
  *out = nullptr;
  // Tested here although the called function tests again, because __func__ then names this
  // function in the error and not the inner one. On this path `pool` is not written.
  if (local_of(session) == nullptr) return not_local(__func__);
  return zn_local_session_find_blob(zn_session_handle_get_transaction(session), tag, lock_type, log,
                                    out, pool);
}
