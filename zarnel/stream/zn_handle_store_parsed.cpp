/*
 * Feeds a parsed BLOB into an engine store through a checked handle. Create asks the local engine
 * session for a parsed store and wraps it; the operations then validate handle and arguments and
 * forward to that store, whose error stacks come back unchanged. Add calls supply blocklets,
 * hashes, data or a stretch of a stored BLOB, state calls report on or adjust the store, and
 * finish or cancel end the work. Neither of those releases the handle, so destroy must follow.
 * Remote sessions are refused by assertion, at creation and again when the store is used.
 */
#include "zarnel/stream/zn_handle_store_parsed.h"

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/stream/zn_handle_stream_session.h"

using zn_stream_session::kind;

// store is set for as long as the handle lives: create makes no handle without one, and destroy
// clears it just before freeing. The session must outlive the handle, because its kind is read
// again whenever the store is used.
struct zn_handle_store_parsed {
  u32 mag1;
  zn_session_handle* session;    // not owned
  zn::parsed_store_port* store;  // owned
  u32 mag2;
};

namespace {

// The handle's parsed store, after the checks every operation makes.
zn::parsed_store_port* store_of(const zn_handle_store_parsed* h) {
  // The order matters: the guards are checked before session is read, and remote is tested before
  // local so that it asserts with its own message rather than the general one.
  zn_handle_store_parsed_check(h);
  const kind k = zn_stream_session::kind_of(h->session);
  HX_ASSERT(k != kind::remote, "Remote handle is not supported.");
  HX_ASSERT(k == kind::local, "Invalid handle type.");
  return h->store;
}

// A zero count is tested first, so a NULL array with count 0 is reported as empty, not as an
// invalid array.
void check_array(const zn_parsed_blocklet* blocklets, u64 count) {
  HX_ASSERT(count != 0, "Empty blocklet array passed in.");
  HX_ASSERT(blocklets != nullptr, "Invalid blocklet array size.");
}

}  // namespace

u64 zn_handle_store_parsed_create(zn_session_handle* session,
                                  const zn::parsed_store_options& options, log_object*,
                                  zn_handle_store_parsed** out) {
  HX_ASSERT(out != nullptr, "Output handle pointer is NULL.");
  *out = nullptr;
  const kind k = zn_stream_session::kind_of(session);
  HX_ASSERT(k != kind::remote, "Remote handle is not supported.");
  HX_ASSERT(k == kind::local, "Invalid handle type.");
  zn::parsed_store_port* store = nullptr;
  const u64 es = zn_stream_session::engine_session(session)->create_parsed_store(options, &store);
  // The handle is allocated only after the engine has made the store, so a refusal leaves nothing
  // to free and *out stays NULL.
  if (es) return es;
  auto* h = static_cast<zn_handle_store_parsed*>(mb_allocate(sizeof(zn_handle_store_parsed)));
  // The memory is not zeroed here, so a field added to the struct needs its own assignment among
  // these.
  h->mag1 = ZN_HANDLE_STORE_PARSED_MAG1;
  h->session = session;
  h->store = store;
  h->mag2 = ZN_HANDLE_STORE_PARSED_MAG2;
  *out = h;
  return 0;
}

void zn_handle_store_parsed_destroy(zn_handle_store_parsed* h, log_object*) {
  // Neither finish nor cancel is called here; a caller who wants either must do it first.
  store_of(h)->destroy();
  h->store = nullptr;
  h->mag1 = ~h->mag1;
  h->mag2 = ~h->mag2;
  mb_free(h);
}

bool zn_handle_store_parsed_check(const zn_handle_store_parsed* h) {
  HX_GUARD_CHECK(h, ZN_HANDLE_STORE_PARSED_MAG1, ZN_HANDLE_STORE_PARSED_MAG2,
                 "Store parsed handle Is NULL.", "Store parsed handle mag1.",
                 "Store parsed handle mag2.");
  HX_ASSERT(h->store != nullptr, "Store parsed handle is NULL.");
  return true;
}

zn_session_handle* zn_handle_store_parsed_get_session_handle(const zn_handle_store_parsed* h) {
  zn_handle_store_parsed_check(h);
  return h->session;
}

// ------------------------------------------------------------------ adding

u64 zn_handle_store_parsed_add_hashes(zn_handle_store_parsed* h, log_object*,
                                      const zn_parsed_blocklet* blocklets, u64 count, u64* added) {
  HX_ASSERT(added != nullptr, "Added count is NULL.");
  // The array goes to the engine as given, without check_array, so an empty or NULL one does not
  // assert here.
  return store_of(h)->add_hashes(blocklets, count, added);
}

u64 zn_handle_store_parsed_add_blocklet(zn_handle_store_parsed* h, log_object*,
                                        const zn_parsed_blocklet* blocklet) {
  HX_ASSERT(blocklet != nullptr, "Parsed blocklet is NULL.");
  return store_of(h)->add_blocklet(*blocklet);
}

u64 zn_handle_store_parsed_add_blocklets(zn_handle_store_parsed* h, log_object*,
                                         const zn_parsed_blocklet* blocklets, u64 count) {
  zn::parsed_store_port* store = store_of(h);
  check_array(blocklets, count);
  // Blocklets are handed over one at a time in array order, and the first error ends the loop. If
  // the third of five fails, the first two are not taken back and the last two were never offered;
  // the caller is not told the position.
  for (u64 i = 0; i < count; i++) {
    if (u64 es = store->add_blocklet(blocklets[i])) return es;
  }
  return 0;
}

u64 zn_handle_store_parsed_add_blocklets_unmatched(zn_handle_store_parsed* h, log_object*,
                                                   const zn_parsed_blocklet* blocklets, u64 count) {
  zn::parsed_store_port* store = store_of(h);
  check_array(blocklets, count);
  // This stops at the first error as add_blocklets does, but passes match as false for each
  // blocklet, the value add_blocklet_matched lets its caller choose.
  for (u64 i = 0; i < count; i++) {
    if (u64 es = store->add_blocklet_matched(blocklets[i], false)) return es;
  }
  return 0;
}

u64 zn_handle_store_parsed_add_blocklet_matched(zn_handle_store_parsed* h, log_object*,
                                                const zn_parsed_blocklet* blocklet, bool match) {
  HX_ASSERT(blocklet != nullptr, "Parsed blocklet is NULL.");
  return store_of(h)->add_blocklet_matched(*blocklet, match);
}

u64 zn_handle_store_parsed_store_data(zn_handle_store_parsed* h, log_object*, const void* data,
                                      u64 length, u64* added) {
  HX_ASSERT(added != nullptr, "Added count is NULL.");
  // NULL data is accepted with length 0, so an empty piece can be passed on; NULL with a length
  // asserts.
  HX_ASSERT(data != nullptr || length == 0, "Data is NULL.");
  return store_of(h)->store_data(data, length, added);
}

u64 zn_handle_store_parsed_add_cluster_blocklets(zn_handle_store_parsed* h, log_object*,
                                                 const zn_parsed_blocklet* blocklets, u64 count,
                                                 u32 cluster, bool tolerate_missing, u64* added) {
  HX_ASSERT(added != nullptr, "Added count is NULL.");
  zn::parsed_store_port* store = store_of(h);
  check_array(blocklets, count);
  return store->add_cluster_blocklets(blocklets, count, cluster, tolerate_missing, added);
}

u64 zn_handle_store_parsed_stitch(zn_handle_store_parsed* h, log_object*, const u8* source_tag,
                                  u64 source_offset, u64 length, bool store_corrupt, u64* stitched,
                                  bool* source_corrupt) {
  HX_ASSERT(stitched != nullptr && source_corrupt != nullptr, "Stitch outputs are NULL.");
  return store_of(h)->stitch(source_tag, source_offset, length, store_corrupt, stitched,
                             source_corrupt);
}

u64 zn_handle_store_parsed_flush(zn_handle_store_parsed* h, log_object*) {
  return store_of(h)->flush();
}

// ------------------------------------------------------------------ state

u64 zn_handle_store_parsed_get_offset(zn_handle_store_parsed* h) {
  // The result is the offset itself, not an error stack; the same holds for the blocklet count,
  // the flags and the length below.
  return store_of(h)->get_offset();
}

u64 zn_handle_store_parsed_set_offset(zn_handle_store_parsed* h, log_object*, u64 offset) {
  return store_of(h)->set_offset(offset);
}

bool zn_handle_store_parsed_lookup(zn_handle_store_parsed* h, u64 position, u64* number,
                                   u64* start) {
  HX_ASSERT(number != nullptr && start != nullptr, "Lookup outputs are NULL.");
  return store_of(h)->lookup(position, number, start);
}

u64 zn_handle_store_parsed_find_blocklet(zn_handle_store_parsed* h, log_object*, u64 offset,
                                         u64 length, bool* found, bool* more,
                                         zn_parsed_blocklet* blocklet) {
  HX_ASSERT(found != nullptr && more != nullptr && blocklet != nullptr,
            "Find blocklet outputs are NULL.");
  return store_of(h)->find_blocklet(offset, length, found, more, blocklet);
}

u64 zn_handle_store_parsed_get_blocklet_count(zn_handle_store_parsed* h) {
  return store_of(h)->get_blocklet_count();
}

u64 zn_handle_store_parsed_get_blob(zn_handle_store_parsed* h, zn::blob_properties* out) {
  HX_ASSERT(out != nullptr, "BLOB output is NULL.");
  return store_of(h)->get_blob(out);
}

u32 zn_handle_store_parsed_get_blob_flags(zn_handle_store_parsed* h) {
  return store_of(h)->get_blob_flags();
}

u64 zn_handle_store_parsed_set_blob_flag(zn_handle_store_parsed* h, log_object*, u32 flag,
                                         bool value) {
  return store_of(h)->set_blob_flag(flag, value);
}

u64 zn_handle_store_parsed_get_length(zn_handle_store_parsed* h) {
  return store_of(h)->get_length();
}

u64 zn_handle_store_parsed_get_summary(zn_handle_store_parsed* h, zn::parsed_store_summary* out) {
  HX_ASSERT(out != nullptr, "Summary output is NULL.");
  return store_of(h)->get_summary(out);
}

u64 zn_handle_store_parsed_get_operation_statistics(zn_handle_store_parsed* h,
                                                    zn_operation_statistics* out) {
  // The caller must pass an initialised record: it is checked here before the store fills it.
  zn_operation_statistics_check(out, HX_CHECK_LIGHT);
  return store_of(h)->operation_statistics(out);
}

bool zn_handle_store_parsed_is_done(zn_handle_store_parsed* h) { return store_of(h)->is_done(); }

// ------------------------------------------------------------------ the end

u64 zn_handle_store_parsed_get_tag(zn_handle_store_parsed* h, u8* tag) {
  HX_ASSERT(tag != nullptr, "Tag output is NULL.");
  // No buffer size is passed, so tag must point to enough room for the store's whole tag.
  return store_of(h)->get_tag(tag);
}

// The caller supplies the tag here as input, where get_tag writes one out. A failed finish leaves
// the handle allocated, so the caller still has to destroy it.
u64 zn_handle_store_parsed_finish(zn_handle_store_parsed* h, log_object*, const u8* tag) {
  HX_ASSERT(tag != nullptr, "Tag is NULL.");
  return store_of(h)->finish(tag);
}

u64 zn_handle_store_parsed_cancel(zn_handle_store_parsed* h, log_object*) {
  return store_of(h)->cancel();
}

// A second name for add_hashes with the same arguments, checks and result, so a change to that
// function changes this one too.
u64 zn_znp_parse_hashes(zn_handle_store_parsed* h, log_object* log,
                        const zn_parsed_blocklet* blocklets, u64 count, u64* added) {
  return zn_handle_store_parsed_add_hashes(h, log, blocklets, count, added);
}
