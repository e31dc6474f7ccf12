// Stand-ins of the local store's streams and retrieval built over BLOBs:
// the local store and retrieve streams, parsed stores and retrievals,
// stitching and tag calculation. Each answers as
// zn_standin.h says (the staging-buffer sizes are real, in
// engine/zn_stream_buffer_size.h). The BLOB tree, BLOB objects, blocklet
// lists, the retrieve queue and the blocklet extractor are real (blob/,
// store/), with their flags. Each goes with the commit that lands its service.
//
// Tags are passed as bytes of the store's tag width; `log` may be NULL.
#ifndef ZARNEL_STANDIN_ZN_BLOB_STANDIN_H
#define ZARNEL_STANDIN_ZN_BLOB_STANDIN_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/standin/zn_standin.h"

// Lets callers of the store and retrieval services compile and link while each call refuses to do
// any work. A call whose return value is a status answers with an error code; one that returns a
// value, a handle or nothing has no room for a status and raises an assertion instead. No usable
// handle ever comes out: a create with an out parameter sets it to null and then fails. The
// functions keep no state and look up no registered fake, so the order of calls does not change an
// answer. Outputs other than those created handles stay as the caller left them.
struct array_t;
struct hx_observe_t;
struct log_object;
struct rope;
struct zn_blob;
struct zn_filter_request;
struct zn_operation_statistics;
struct zn_parsed_blocklet;
struct zn_retrieve_parsed;
struct zn_session_handle;
struct zn_settings;
struct zn_stitch_master;
struct zn_store_options;
struct zn_store_parsed;
struct zn_store_parsed_summary;
struct zn_store_stream;
struct zn_tag_calculator;
struct zn_transaction;

// ------------------------------------------------------------------ local store streams

inline u64 zn_store_stream_create(zn_session_handle*, log_object*, const zn_filter_request*,
                                  const zn_store_options*, hx_observe_t*, zn_store_stream** out) {
  // The null is written before the error is returned, so a caller that tests the handle or cleans
  // up by it does not read an indeterminate pointer. A null `out` is accepted and skipped.
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_stream_write(zn_store_stream*, log_object*, const void* /*data*/,
                                 u64 /*length*/, bool /*final*/) {
  return ZN_STANDIN_ERROR();
}
// `consumed` is not written on this path, not even to zero. A caller that advances its buffer by
// it must check the returned status first or set it beforehand.
inline u64 zn_store_stream_write_partial(zn_store_stream*, log_object*, const void* /*data*/,
                                         u64 /*carried*/, u64 /*new_length*/, bool /*final*/,
                                         u64* /*consumed*/) {
  return ZN_STANDIN_ERROR();
}
// Neither `written` nor `corrupt` is set here, so a caller that looks at `corrupt` to explain a
// failure needs its own initial value. The status alone says that nothing was copied.
inline u64 zn_store_stream_write_blob_range(zn_store_stream*, log_object*, const u8* /*source_tag*/,
                                            u8 /*store_corrupt*/, u64 /*offset*/, u64 /*length*/,
                                            u64* /*written*/, u8* /*corrupt*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_stream_get_tag(zn_store_stream*, log_object*, u8* /*tag*/) {
  return ZN_STANDIN_ERROR();
}
// The tag bytes are left untouched, so a buffer passed in uninitialised still holds no tag after
// the error.
inline u64 zn_store_stream_finish(zn_store_stream*, log_object*, u8* /*tag*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_stream_cancel(zn_store_stream*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_store_stream_flush(zn_store_stream*, log_object*) { return ZN_STANDIN_ERROR(); }
// Destroying a stream reports a status, so cleanup code gets an error back here, whereas
// destroying a parsed store returns nothing and asserts.
inline u64 zn_store_stream_destroy(zn_store_stream*, log_object*) { return ZN_STANDIN_ERROR(); }
inline void zn_store_stream_seek(zn_store_stream*, u64 /*offset*/) { ZN_STANDIN_ASSERT(void); }
// The u64 here is a position, not a status. An error code returned through it would be read as an
// offset, which is why this and the length getter assert although they share the return type of
// the write calls.
inline u64 zn_store_stream_tell(const zn_store_stream*) { return ZN_STANDIN_ASSERT(u64); }
inline u64 zn_store_stream_get_length(const zn_store_stream*) { return ZN_STANDIN_ASSERT(u64); }
inline bool zn_store_stream_is_finished(const zn_store_stream*) { return ZN_STANDIN_ASSERT(bool); }
inline void zn_store_stream_get_operation_statistics(const zn_store_stream*,
                                                     zn_operation_statistics* /*out*/) {
  ZN_STANDIN_ASSERT(void);
}

// ------------------------------------------------------------------ parsed stores

inline u64 zn_store_parsed_create(zn_transaction*, const zn_store_options*, log_object*,
                                  zn_store_parsed** out) {
  // Same contract as the stream's create: the handle is null whenever the error is returned, and a
  // null `out` is tolerated.
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_add_blocklet(zn_store_parsed*, log_object*, const zn_parsed_blocklet*) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_add_blocklet_matched(zn_store_parsed*, log_object*,
                                                const zn_parsed_blocklet*, bool /*match*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_add_blocklets(zn_store_parsed*, log_object*, const array_t*) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_add_blocklets_unmatched(zn_store_parsed*, log_object*, const array_t*) {
  return ZN_STANDIN_ERROR();
}
// `out` keeps its earlier value when this fails, so a total summed from it over several clusters
// must take it in only after a good status.
inline u64 zn_store_parsed_add_cluster_blocklets(zn_store_parsed*, log_object*,
                                                 const array_t* /*blocklets*/, u32 /*cluster*/,
                                                 u32 /*flag*/, u64* /*out*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_hashes(zn_store_parsed*, log_object*, const u8* /*hash_batch*/,
                                  u64 /*count*/, u64* /*out*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_store_data(zn_store_parsed*, log_object*, const void* /*data*/,
                                      u64 /*length*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_flush_batches(zn_store_parsed*, log_object*) {
  return ZN_STANDIN_ERROR();
}
// `found` is not cleared on failure. The error must not be taken for "no such blocklet": a caller
// that skips the status would act on whatever `found` held before.
inline u64 zn_store_parsed_find_blocklet(zn_store_parsed*, log_object*, u64 /*offset*/,
                                         u64 /*length*/, bool* /*found*/, u8* /*flag*/,
                                         zn_parsed_blocklet* /*blocklet*/) {
  return ZN_STANDIN_ERROR();
}
// Both results travel through pointers and there is no status, so an assertion is the only way to
// stop the caller from going on with unset positions.
inline void zn_store_parsed_lookup(zn_store_parsed*, u64 /*position*/, u64* /*out_a*/,
                                   u64* /*out_b*/) {
  ZN_STANDIN_ASSERT(void);
}
inline void zn_store_parsed_set_offset(zn_store_parsed*, u64 /*offset*/) {
  ZN_STANDIN_ASSERT(void);
}
inline u64 zn_store_parsed_get_offset(const zn_store_parsed*) { return ZN_STANDIN_ASSERT(u64); }
inline u64 zn_store_parsed_get_length(const zn_store_parsed*) { return ZN_STANDIN_ASSERT(u64); }
inline u64 zn_store_parsed_get_blocklet_count(const zn_store_parsed*) {
  return ZN_STANDIN_ASSERT(u64);
}
// Asserts rather than returning null, so a caller is not led to treat the refusal as a parsed
// store that merely has no BLOB.
inline zn_blob* zn_store_parsed_get_blob(zn_store_parsed*) { return ZN_STANDIN_ASSERT(zn_blob*); }
inline u64 zn_store_parsed_get_blob_flags(const zn_store_parsed*) { return ZN_STANDIN_ASSERT(u64); }
// Unlike the flags getter above, the setter has a status to return, so it fails softly and the
// caller has to check it.
inline u64 zn_store_parsed_set_blob_flag(zn_store_parsed*, log_object*, u64 /*flag*/,
                                         bool /*value*/) {
  return ZN_STANDIN_ERROR();
}
inline void zn_store_parsed_get_summary(const zn_store_parsed*, zn_store_parsed_summary* /*out*/) {
  ZN_STANDIN_ASSERT(void);
}
inline u64 zn_store_parsed_finish(zn_store_parsed*, log_object*, u8* /*tag*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_store_parsed_cancel(zn_store_parsed*, log_object*) { return ZN_STANDIN_ERROR(); }
inline bool zn_store_parsed_is_done(const zn_store_parsed*) { return ZN_STANDIN_ASSERT(bool); }
// Asserts whatever pointer it is given, null included. A cleanup path that runs after a failed
// create must therefore test the handle before calling this.
inline void zn_store_parsed_destroy(zn_store_parsed*, log_object*) { ZN_STANDIN_ASSERT(void); }
// Takes a transaction and a tag instead of a parsed store, so it can be called with no store open.
// The statistics in `out` are not filled in on failure.
inline u64 zn_store_parsed_increment_reference_count(zn_transaction*, log_object*,
                                                     const u8* /*tag*/, u32 /*count*/,
                                                     bool /*allow_corrupt*/, bool /*log_it*/,
                                                     bool /*third*/,
                                                     zn_operation_statistics* /*out*/) {
  return ZN_STANDIN_ERROR();
}

// ------------------------------------------------------------------ stitching and tags

inline zn_stitch_master* zn_stitch_master_create(zn_session_handle*, u32 /*zero*/, u32 /*one*/) {
  // The handle is the return value and no status goes with it, so creation asserts here instead of
  // failing with a null handle as the other creates do.
  return ZN_STANDIN_ASSERT(zn_stitch_master*);
}
// `stitched` and `corrupt` are both left alone, so progress through a range must not be advanced
// from `stitched` until the status has been checked.
inline u64 zn_stitch_master_stitch(zn_stitch_master*, zn_store_parsed*, zn_tag_calculator*,
                                   log_object*, const u8* /*source_tag*/, u8 /*flag*/,
                                   u64 /*offset*/, u64 /*length*/, u64* /*stitched*/,
                                   u8* /*corrupt*/) {
  return ZN_STANDIN_ERROR();
}
inline u64 zn_stitch_master_flush(zn_stitch_master*, log_object*) { return ZN_STANDIN_ERROR(); }
inline u64 zn_stitch_master_destroy(zn_stitch_master*, log_object*) { return ZN_STANDIN_ERROR(); }

inline u64 zn_tag_calculator_create(const zn_settings*, log_object*, zn_tag_calculator** out) {
  // Leaves a null calculator behind the error. The matching destroy asserts even on null, so
  // callers skip it when creation failed.
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
inline u64 zn_tag_calculator_add_blocklets(zn_tag_calculator*, zn_store_parsed*, log_object*,
                                           u8* /*tag*/) {
  return ZN_STANDIN_ERROR();
}
inline void zn_tag_calculator_destroy(zn_tag_calculator*) { ZN_STANDIN_ASSERT(void); }

// ------------------------------------------------------------------ parsed retrieval

inline u64 zn_retrieve_parsed_create(zn_session_handle*, u32 /*zero*/, const u8* /*tag*/,
                                     u32 /*width*/, u64 /*compression_set*/, bool /*patterns*/,
                                     zn_retrieve_parsed** out, log_object*) {
  // The handle is cleared before failing, as in the other creates with an out parameter; here
  // `out` comes before the log, which is the last argument.
  if (out != nullptr) *out = nullptr;
  return ZN_STANDIN_ERROR();
}
// The array is neither emptied nor appended to. A loop that fetches batches until one comes back
// empty has to stop on the status, or it would process the previous batch again.
inline u64 zn_retrieve_parsed_get_blocklets(zn_retrieve_parsed*, u64 /*count*/, array_t* /*out*/,
                                            log_object*) {
  return ZN_STANDIN_ERROR();
}
inline void zn_retrieve_parsed_destroy(zn_retrieve_parsed*) { ZN_STANDIN_ASSERT(void); }

#endif
