/*
 * Supplies the base answers for the session's parsed-store, match and retrieval entry points and
 * for the ports they would create. Operations fail with an unsupported error, while plain
 * accessors return 0 or false because they have no way to carry an error. The one method with
 * logic is add_received, which forwards to the two plain add methods so that an engine overriding
 * those gets it for free.
 */
#include "zarnel/engine/zn_engine_parsed.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

// Each call makes a separate error stack that passes to the caller.
u64 not_supported() {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}

}  // namespace

namespace zn {

// The output pointer is not written here, so a caller may use it only after a result of 0.
u64 session_port::create_parsed_store(const parsed_store_options&, parsed_store_port**) {
  return not_supported();
}
u64 session_port::create_match(match_port**) { return not_supported(); }
u64 session_port::increment_reference_count(const u8*, u64, bool, bool, bool,
                                            zn_operation_statistics*) {
  return not_supported();
}
u64 session_port::create_parsed_retrieval(const u8*, u64, bool, parsed_retrieval_port**) {
  return not_supported();
}

// An added count below the requested count also occurs on success, when a blocklet is not held;
// the nonzero result is what marks this as a failure.
u64 parsed_store_port::add_hashes(const zn_parsed_blocklet*, u64, u64* added) {
  *added = 0;
  return not_supported();
}
u64 parsed_store_port::add_blocklet(const zn_parsed_blocklet&) { return not_supported(); }
u64 parsed_store_port::add_blocklet_matched(const zn_parsed_blocklet&, bool) {
  return not_supported();
}
// Both calls are virtual, so an engine's own add methods run. For example, matched calls
// add_blocklet_matched with true and unmatched calls it with false, while new_copy returns earlier
// through add_blocklet. The received block is dropped, which loses nothing since the blocklet
// carries the plain bytes.
u64 parsed_store_port::add_received(const zn_parsed_blocklet& blocklet, const received_block&,
                                    add_way way) {
  if (way == add_way::new_copy) return add_blocklet(blocklet);
  return add_blocklet_matched(blocklet, way == add_way::matched);
}
// This u64 is an offset, not an error stack, so it must never be checked or freed as one; the same
// holds for get_length and the count accessors below.
u64 parsed_store_port::get_offset() { return 0; }
u64 parsed_store_port::get_length() { return 0; }
u64 parsed_store_port::flush() { return not_supported(); }
u64 parsed_store_port::get_summary(parsed_store_summary*) { return not_supported(); }
u64 parsed_store_port::get_tag(u8*) { return not_supported(); }
u64 parsed_store_port::finish(const u8*) { return not_supported(); }
u64 parsed_store_port::cancel() { return not_supported(); }
bool parsed_store_port::is_done() { return false; }
u64 parsed_store_port::operation_statistics(zn_operation_statistics*) { return not_supported(); }
u64 parsed_store_port::stitch(const u8*, u64, u64, bool, u64* stitched, bool* source_corrupt) {
  *stitched = 0;
  *source_corrupt = false;
  return not_supported();
}

u64 parsed_store_port::store_data(const void*, u64, u64* added) {
  *added = 0;
  return not_supported();
}
u64 parsed_store_port::add_cluster_blocklets(const zn_parsed_blocklet*, u64, u32, bool,
                                             u64* added) {
  *added = 0;
  return not_supported();
}
u64 parsed_store_port::set_offset(u64) { return not_supported(); }
// False with both outputs 0 is the same answer as for a byte that no blocklet holds.
bool parsed_store_port::lookup(u64, u64* number, u64* start) {
  *number = 0;
  *start = 0;
  return false;
}
// Clearing more as well as found ends a loop that walks the blocklets at one offset; the record is
// not filled.
u64 parsed_store_port::find_blocklet(u64, u64, bool* found, bool* more, zn_parsed_blocklet*) {
  *found = false;
  *more = false;
  return not_supported();
}
u64 parsed_store_port::get_blocklet_count() { return 0; }
u64 parsed_store_port::get_blob(blob_properties*) { return not_supported(); }
u32 parsed_store_port::get_blob_flags() { return 0; }
u64 parsed_store_port::set_blob_flag(u32, bool) { return not_supported(); }

// The entries keep what the caller put there, so after an error they say nothing about what the
// store holds.
u64 match_port::match(const zn_parsed_blocklet*, u64, match_entry*) { return not_supported(); }

u64 parsed_retrieval_port::blocklet_count() { return 0; }
u64 parsed_retrieval_port::length() { return 0; }
// A count of 0 also means the end of the BLOB, so check the result first to tell the two apart.
u64 parsed_retrieval_port::get_blocklets(u64, zn_parsed_blocklet*, u64* got) {
  *got = 0;
  return not_supported();
}
// No job is started, so the buffer and blocklets are not held and there is nothing to wait for.
u64 parsed_retrieval_port::start_job(u8*, u64, zn_parsed_blocklet*, u64, u64, u64* job) {
  *job = 0;
  return not_supported();
}
u64 parsed_retrieval_port::wait_job(u64, u64* count) {
  *count = 0;
  return not_supported();
}

}  // namespace zn
