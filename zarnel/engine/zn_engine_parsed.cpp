#include "zarnel/engine/zn_engine_parsed.h"

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"

namespace {

u64 not_supported() {
  return es_create(ZN_ERROR_NOT_SUPPORTED, "Zarnel feature is not supported.");
}

}  // namespace

namespace zn {

u64 session_port::create_parsed_store(const parsed_store_options&, parsed_store_port**) {
  return not_supported();
}
u64 session_port::create_match(match_port**) { return not_supported(); }
u64 session_port::increment_reference_count(const u8*, u64, bool, zn_operation_statistics*) {
  return not_supported();
}
u64 session_port::create_parsed_retrieval(const u8*, u64, bool, parsed_retrieval_port**) {
  return not_supported();
}

u64 parsed_store_port::add_hashes(const zn_parsed_blocklet*, u64, u64* added) {
  *added = 0;
  return not_supported();
}
u64 parsed_store_port::add_blocklet(const zn_parsed_blocklet&) { return not_supported(); }
u64 parsed_store_port::add_blocklet_matched(const zn_parsed_blocklet&, bool) {
  return not_supported();
}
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

u64 match_port::match(const zn_parsed_blocklet*, u64, match_entry*) { return not_supported(); }

u64 parsed_retrieval_port::blocklet_count() { return 0; }
u64 parsed_retrieval_port::length() { return 0; }
u64 parsed_retrieval_port::get_blocklets(u64, zn_parsed_blocklet*, u64* got) {
  *got = 0;
  return not_supported();
}
u64 parsed_retrieval_port::start_job(u8*, u64, zn_parsed_blocklet*, u64, u64, u64* job) {
  *job = 0;
  return not_supported();
}
u64 parsed_retrieval_port::wait_job(u64, u64* count) {
  *count = 0;
  return not_supported();
}

}  // namespace zn
