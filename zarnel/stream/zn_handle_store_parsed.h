// The store parsed handle (object kind "store parsed handle"): a new BLOB
// stored from blocklets that were parsed elsewhere, on a local session
// only (the ZNP4 server halves run it on the server's pool). It owns one
// parsed store of the engine (engine/zn_engine_parsed.h) and forwards each
// operation to it unchanged; the engine's rules (offsets, "not found"
// answers, tags by BLOBTag, cancel after an end) are the store's.
//
// The family is what the engine seam's parsed store offers: adds by hash,
// adds with data (one or an array, matched or not), data segments, adds in
// a named cluster, offset (read and moved), length, the BLOB map's lookup,
// the blocklet at an offset, blocklet count, the BLOB and its header
// flags, flush, summary, tag, finish, cancel, done, operation statistics,
// stitch.
//
// Errors: u64 error stacks the caller owns, 0 on success. Misuse asserts:
// a remote session ("Remote handle is not supported."), a session of
// another type ("Invalid handle type."), a NULL or damaged handle ("Store
// parsed handle Is NULL.", "Store parsed handle mag1.", "Store parsed
// handle mag2.", no parsed store "Store parsed handle is NULL."), an empty
// array ("Empty blocklet array passed in.").
//
// Ownership: the session handle is not owned and must outlive the handle.
// Thread safety: one caller at a time.
#ifndef ZARNEL_STREAM_ZN_HANDLE_STORE_PARSED_H
#define ZARNEL_STREAM_ZN_HANDLE_STORE_PARSED_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/engine/zn_engine_parsed.h"

struct log_object;
struct zn_handle_store_parsed;
struct zn_operation_statistics;
struct zn_parsed_blocklet;
struct zn_session_handle;

inline constexpr u32 ZN_HANDLE_STORE_PARSED_MAG1 = ZN_KIND_STORE_PARSED_HANDLE;
inline constexpr u32 ZN_HANDLE_STORE_PARSED_MAG2 = 0xC3019CC1u;

// ------------------------------------------------------------------ life

// A parsed store on the session's engine session with `options`. On
// failure *out is NULL and the engine's error is returned. `log` may be
// NULL.
u64 zn_handle_store_parsed_create(zn_session_handle* session,
                                  const zn::parsed_store_options& options, log_object* log,
                                  zn_handle_store_parsed** out);
// Frees the parsed store (one neither finished nor cancelled is cancelled
// by the engine) and the handle.
void zn_handle_store_parsed_destroy(zn_handle_store_parsed* handle, log_object* log);
bool zn_handle_store_parsed_check(const zn_handle_store_parsed* handle);
zn_session_handle* zn_handle_store_parsed_get_session_handle(const zn_handle_store_parsed* handle);

// ------------------------------------------------------------------ adding

// Adds blocklets the caller was told are held, by hash and length with
// their cluster hints, in order until one is not held: *added is the count
// added; blocklets[*added] (when fewer than count) was "not found", which
// is no error.
u64 zn_handle_store_parsed_add_hashes(zn_handle_store_parsed* handle, log_object* log,
                                      const zn_parsed_blocklet* blocklets, u64 count, u64* added);
// Stores one blocklet with its data as a new copy.
u64 zn_handle_store_parsed_add_blocklet(zn_handle_store_parsed* handle, log_object* log,
                                        const zn_parsed_blocklet* blocklet);
// Stores `count` blocklets in turn as add_blocklet does, stopping at the
// first error.
u64 zn_handle_store_parsed_add_blocklets(zn_handle_store_parsed* handle, log_object* log,
                                         const zn_parsed_blocklet* blocklets, u64 count);
// The same, each entered without looking for a held copy.
u64 zn_handle_store_parsed_add_blocklets_unmatched(zn_handle_store_parsed* handle, log_object* log,
                                                   const zn_parsed_blocklet* blocklets, u64 count);
// Stores one blocklet with its data; with `match` a held copy of the same
// hash and length gains a reference instead.
u64 zn_handle_store_parsed_add_blocklet_matched(zn_handle_store_parsed* handle, log_object* log,
                                                const zn_parsed_blocklet* blocklet, bool match);
// Stores a segment of plain stream bytes: the engine cuts it as an
// unfiltered store stream would and stores each blocklet matched by hash.
// *added is the blocklets stored.
u64 zn_handle_store_parsed_store_data(zn_handle_store_parsed* handle, log_object* log,
                                      const void* data, u64 length, u64* added);
// Stores `count` blocklets a peer says lie in cluster `cluster`, by hash:
// *added is the count stored. One the cluster lacks is code 6 (the store
// stays usable) unless `tolerate_missing`, when the engine may store it
// all the same and mark the BLOB corrupt.
u64 zn_handle_store_parsed_add_cluster_blocklets(zn_handle_store_parsed* handle, log_object* log,
                                                 const zn_parsed_blocklet* blocklets, u64 count,
                                                 u32 cluster, bool tolerate_missing, u64* added);
// Appends a range of the stored BLOB `source_tag` (tag-width bytes), as
// the engine's stitch.
u64 zn_handle_store_parsed_stitch(zn_handle_store_parsed* handle, log_object* log,
                                  const u8* source_tag, u64 source_offset, u64 length,
                                  bool store_corrupt, u64* stitched, bool* source_corrupt);
// Hands pending blocklet batches to the store.
u64 zn_handle_store_parsed_flush(zn_handle_store_parsed* handle, log_object* log);

// ------------------------------------------------------------------ state

// Where the next blocklet lands.
u64 zn_handle_store_parsed_get_offset(zn_handle_store_parsed* handle);
// Moves it (an engine that keeps BLOBs in order refuses other offsets
// than the current one).
u64 zn_handle_store_parsed_set_offset(zn_handle_store_parsed* handle, log_object* log, u64 offset);
// The blocklet holding byte `position` of the BLOB being stored: its
// number (place in BLOB order) and start offset; false when none does.
bool zn_handle_store_parsed_lookup(zn_handle_store_parsed* handle, u64 position, u64* number,
                                   u64* start);
// The stored blocklet starting at `offset` with unfiltered length
// `length`: *found, *more (another starts there after it), *blocklet (data
// NULL). An offset inside a stored blocklet is code 8 "Blocklet does not
// start at given offset.", never a crash.
u64 zn_handle_store_parsed_find_blocklet(zn_handle_store_parsed* handle, log_object* log,
                                         u64 offset, u64 length, bool* found, bool* more,
                                         zn_parsed_blocklet* blocklet);
u64 zn_handle_store_parsed_get_blocklet_count(zn_handle_store_parsed* handle);
// The BLOB being stored: reference count to be, length, header flags.
u64 zn_handle_store_parsed_get_blob(zn_handle_store_parsed* handle, zn::blob_properties* out);
// ZN_BLOB_FLAG_* of the BLOB being stored.
u32 zn_handle_store_parsed_get_blob_flags(zn_handle_store_parsed* handle);
u64 zn_handle_store_parsed_set_blob_flag(zn_handle_store_parsed* handle, log_object* log, u32 flag,
                                         bool value);
// The highest offset reached.
u64 zn_handle_store_parsed_get_length(zn_handle_store_parsed* handle);
u64 zn_handle_store_parsed_get_summary(zn_handle_store_parsed* handle,
                                       zn::parsed_store_summary* out);
u64 zn_handle_store_parsed_get_operation_statistics(zn_handle_store_parsed* handle,
                                                    zn_operation_statistics* out);
// In error, finished or cancelled.
bool zn_handle_store_parsed_is_done(zn_handle_store_parsed* handle);

// ------------------------------------------------------------------ the end

// The tag of what was stored so far (tag-width bytes), by the pool's
// BLOBTag.
u64 zn_handle_store_parsed_get_tag(zn_handle_store_parsed* handle, u8* tag);
// Ends the BLOB under `tag` (tag-width bytes).
u64 zn_handle_store_parsed_finish(zn_handle_store_parsed* handle, log_object* log, const u8* tag);
u64 zn_handle_store_parsed_cancel(zn_handle_store_parsed* handle, log_object* log);

// The ZNP flows' name for add_hashes (the log in second place there too).
u64 zn_znp_parse_hashes(zn_handle_store_parsed* handle, log_object* log,
                        const zn_parsed_blocklet* blocklets, u64 count, u64* added);

#endif
