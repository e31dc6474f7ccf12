// The handle query iterator: every BLOB of a store in tag order with its
// attributes, through a session handle, the same calls whether the store
// is local or behind a server.
//   local  - the session's maintenance port (zn_admin_port) and its query
//            iterator, held for the iterator's life; each next runs in a
//            shared-read operation of the session's transaction.
//   remote - QueryAllBLOBs pages of ZN_HANDLE_QUERY_PAGE on the session's
//            client, queued. A page shorter than that is the last. Each
//            page after the first starts at the last tag returned, so its
//            first record (that tag again) is passed over. The start
//            tag itself is no repeat: on either side a listing from a
//            tag includes it.
//
//   zn_handle_query_iterator* it = nullptr;
//   u64 es = zn_handle_query_iterator_create(session, log, &it);
//   zn::blob_attributes a;
//   while (!es && !(es = zn_handle_query_iterator_next(it, log, &a)) && a.tag_length > 0) ...
//   zn_handle_query_iterator_destroy(it);
//
// Errors: u64 results are error stacks the caller owns (0 on success).
// create on a local session whose engine has no maintenance is code 7
// "Zarnel feature is not supported."; a start tag of another length than
// the store's tag width is 10018 "The specified tag was an incorrect
// length. Expected %lu characters.". next ends with the termination check
// (10017 once the process is terminating). Misuse asserts: "Handle query
// iterator is NULL.", "Handle query iterator Mag1.", "Handle query
// iterator Mag2.", "zn_handle_query_iterator_check: Null iterator.",
// "zn_handle_query_iterator_check: Query iterator is mixed.", a session of
// another type "Invalid handle type.".
//
// Ownership: the iterator borrows the session handle, which outlives it.
//
// Thread safety: none; one caller at a time, as its session handle.
#ifndef ZARNEL_ADMIN_ZN_HANDLE_QUERY_H
#define ZARNEL_ADMIN_ZN_HANDLE_QUERY_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct log_object;
struct zn_handle_query_iterator;
struct zn_session_handle;

inline constexpr u32 ZN_HANDLE_QUERY_ITERATOR_MAG1 = ZN_KIND_QUERY_HANDLE_ITERATOR;
inline constexpr u32 ZN_HANDLE_QUERY_ITERATOR_MAG2 = 0xc129ed26;
// The records a remote iterator asks for at a time.
inline constexpr u32 ZN_HANDLE_QUERY_PAGE = 1024;

// From the first BLOB. On success *out is the caller's (destroy it); on
// failure *out is NULL.
u64 zn_handle_query_iterator_create(zn_session_handle* session, log_object* log,
                                    zn_handle_query_iterator** out);
// From `start_tag` (inclusive; `tag_length` 0: from the first BLOB).
u64 zn_handle_query_iterator_create_from(zn_session_handle* session, log_object* log,
                                         const u8* start_tag, u32 tag_length,
                                         zn_handle_query_iterator** out);
// The next BLOB into *out (cleared first, the value -1); an empty tag
// (tag_length 0) is the end. Returns the error, else the termination
// check's result.
u64 zn_handle_query_iterator_next(zn_handle_query_iterator* it, log_object* log,
                                  zn::blob_attributes* out);
// NULL is ignored.
void zn_handle_query_iterator_destroy(zn_handle_query_iterator* it);

// Asserts on NULL, bad guard words, or not exactly one of the local
// iterator and the queue; true otherwise.
bool zn_handle_query_iterator_check(const zn_handle_query_iterator* it);

#endif
