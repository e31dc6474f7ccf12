// Retrieve parsed: reads one stored BLOB of a local pool blocklet by
// blocklet, as parsed blocklets (parse/zn_parsed_blocklet.h) rather than as
// a byte stream. Its readers stitch parts of stored BLOBs into new ones and
// serve blocklets to peers. Two independent cursors run over the BLOB's
// blocklet list:
//   - the hash position, from which zn_retrieve_parsed_get_blocklets
//     describes the next blocklets (hash, lengths, cluster, pattern, flags)
//     without reading their data;
//   - the data position, from which the reads fetch the data of the next
//     blocklets into the caller's memory through the pool's retrieve queue.
//
//   zn_retrieve_parsed* r = nullptr;
//   es = zn_retrieve_parsed_open(session, tag, width, ~hx_compress_set{0}, false, &r, log);
//   array_t* parsed = array_create(sizeof(zn_parsed_blocklet));
//   es = zn_retrieve_parsed_get_blocklets(r, 16, parsed, log);    // describe 16
//   es = zn_retrieve_parsed_read(r, buffer, limit, parsed, &n, log);  // fetch them
//   zn_retrieve_parsed_destroy(r);
//
// Lengths against the limit: a parsed blocklet flagged COMPRESSED takes its
// compressed length, any other its length; a read stops at the first
// blocklet that would pass the limit and fetches those before it.
//
// Errors (every function returning an error stack): the caller owns it.
// Corruption (code 6) met by a describe or a read marks the BLOB "Possibly
// Corrupt" in its stored header, which readers choosing among copies
// skip; every error gets "Error retrieving BLOB %s." (the tag in hex), and
// after the first one the object accepts only destroy (every other call
// asserts "Attempt to continue on error."). Creation: code 7 on an
// analysis pool, code 5 for a BLOB not stored, the session's error of
// starting an operation. Misuse asserts: a parsed array whose element is
// not a parsed blocklet ("Array is wrong type."), a job array whose element
// is not a retrieve job ("Improper array element size."), more blocklets
// than the BLOB has left ("Not enough blocklets in BLOB."), a bitmap of
// another length ("Bitmap mask is wrong length."), parsed blocklets that do
// not match the BLOB's list ("Passed parsed blocklet list does not match
// BLOB list."), ticket number 0 ("Invalid job number.").
//
// Ownership and lifetimes: the object borrows its session handle, which
// must outlive it; it owns its tag, its BLOB and its blocklet quarantine.
// Without `nested`, creation starts an operation on the session handle
// and destroy finishes it; nested objects run inside an operation their
// caller started. Described parsed blocklets do not point at data until a
// read writes the destination into them.
//
// Thread safety: one thread at a time per object. A read blocks while the
// queue's threads fetch; the destination memory, the parsed blocklets and
// the job array of an issued read must stay untouched until its wait
// returns.
#ifndef ZARNEL_STORE_ZN_RETRIEVE_PARSED_H
#define ZARNEL_STORE_ZN_RETRIEVE_PARSED_H

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct bitmap;
struct log_object;
struct zn_retrieve_parsed;
struct zn_session_handle;

namespace zn {
class session_port;
}

inline constexpr u32 ZN_RETRIEVE_PARSED_MAG1 = 0xD5C8FCCB;
inline constexpr u32 ZN_RETRIEVE_PARSED_MAG2 = 0xB4EBA61E;

// Parsed-blocklet flag of a described blocklet that filled a hole of the
// stream with zeros.
inline constexpr u32 ZN_RETRIEVE_PARSED_HOLE_FILLER = 0x40;

// The handle of a read added and not yet waited for: the queue's job
// number and the job array (the object's own until the wait frees it).
// {0, NULL} when the read had nothing to fetch.
struct zn_retrieve_parsed_ticket {
  u64 job_number;
  array_t* jobs;
};

// ------------------------------------------------------------------ create, destroy

// Opens the BLOB of the tag (`tag_length` bytes) on the local session
// handle. `compression` is the set the synchronous reads hand the queue
// (all ones: plain data). With `report_patterns` pattern blocklets are
// described with the PATTERN flag and their pattern. *out is the caller's,
// freed by zn_retrieve_parsed_destroy; NULL on failure, when nothing is
// left started on the session handle.
u64 zn_retrieve_parsed_create(zn_session_handle* session, bool nested, const u8* tag,
                              u64 tag_length, hx_compress_set compression, bool report_patterns,
                              zn_retrieve_parsed** out, log_object* log);
// zn_retrieve_parsed_create with nested false and true.
u64 zn_retrieve_parsed_open(zn_session_handle* session, const u8* tag, u64 tag_length,
                            hx_compress_set compression, bool report_patterns,
                            zn_retrieve_parsed** out, log_object* log);
u64 zn_retrieve_parsed_open_nested(zn_session_handle* session, const u8* tag, u64 tag_length,
                                   hx_compress_set compression, bool report_patterns,
                                   zn_retrieve_parsed** out, log_object* log);
// The same, nested, on a local session (store/zn_local_session.h) rather
// than a session handle, for readers the local session itself made: the
// reads go to the pool's retrieve queue on the session's transaction.
// Code 7 for another engine's session.
u64 zn_retrieve_parsed_open_local(zn::session_port* local, const u8* tag, u64 tag_length,
                                  hx_compress_set compression, bool report_patterns,
                                  zn_retrieve_parsed** out, log_object* log);
// Frees the object, also after an error. NULL does nothing.
void zn_retrieve_parsed_destroy(zn_retrieve_parsed* object);
void zn_retrieve_parsed_check(const zn_retrieve_parsed* object);

// ------------------------------------------------------------------ the BLOB

u64 zn_retrieve_parsed_get_blocklet_count(zn_retrieve_parsed* object);
// The BLOB's length in bytes.
u64 zn_retrieve_parsed_get_length(zn_retrieve_parsed* object);
// The tag's bytes, valid as long as the object.
const u8* zn_retrieve_parsed_get_tag(zn_retrieve_parsed* object);
u32 zn_retrieve_parsed_get_blob_flags(zn_retrieve_parsed* object);
bool zn_retrieve_parsed_test_blob_flag(zn_retrieve_parsed* object, u32 flag);
// Makes the header flag persistently `value` (zn_retrieve_set_blob_flag).
u64 zn_retrieve_parsed_set_blob_flag(zn_retrieve_parsed* object, log_object* log, u32 flag,
                                     bool value);
// The run of meta-data blocklets that belongs to the blocklet at `index`
// (zn_blob_find_meta_data_blocklets).
u64 zn_retrieve_parsed_find_meta_data(zn_retrieve_parsed* object, log_object* log, u64 index,
                                      u64* first, u64* count);

// ------------------------------------------------------------------ cursors

u64 zn_retrieve_parsed_get_data_position(zn_retrieve_parsed* object);
void zn_retrieve_parsed_set_data_position(zn_retrieve_parsed* object, u64 position);
u64 zn_retrieve_parsed_get_hash_position(zn_retrieve_parsed* object);
void zn_retrieve_parsed_set_hash_position(zn_retrieve_parsed* object, u64 position);
// True while the data position is below the blocklet count.
bool zn_retrieve_parsed_has_more(zn_retrieve_parsed* object);

// ------------------------------------------------------------------ describing

// Replaces the array's contents with descriptions of up to `count`
// blocklets from the hash position (fewer at the end of the BLOB, none
// past it) and advances the hash position by as many. A described
// blocklet: its full hash (from the cluster's table when the BLOB keeps
// partial hashes), length = its stored data length, input length 0 and
// META_DATA for meta-data, flag ZN_RETRIEVE_PARSED_HOLE_FILLER for a hole
// filler, its cluster, compressed length 0; with report patterns
// PATTERN and the pattern of a pattern blocklet. Without full hashes the
// cluster's entry also gives the INCOMPRESSIBLE flag (a compressing pool,
// an entry stored plain) and the input length; a blocklet the cluster does
// not hold is code 6, a pattern blocklet code 7 ("Pattern blocklets
// require the full hash."; the BLOB is not marked).
u64 zn_retrieve_parsed_get_blocklets(zn_retrieve_parsed* object, u64 count, array_t* parsed,
                                     log_object* log);

// ------------------------------------------------------------------ reading

// Fetches the data of the parsed blocklets (which describe the blocklets
// from the data position on) into memory from `base`, at most `limit`
// bytes, writing each destination into its parsed blocklet; waits;
// advances the data position by the number fetched, returned in *count
// (0, the position unchanged, when the first does not fit).
u64 zn_retrieve_parsed_read(zn_retrieve_parsed* object, u8* base, u64 limit, array_t* parsed,
                            u64* count, log_object* log);
// The jobs of the same read added to the queue with `compression`, not
// waited for; the data position does not move. `jobs` is an empty array
// of retrieve jobs that the call takes over: the ticket holds it, or it is
// freed at once when nothing was added ({0, NULL}). Fails only reading
// the BLOB's list (a pattern's value).
u64 zn_retrieve_parsed_issue(zn_retrieve_parsed* object, u8* base, u64 limit, array_t* parsed,
                             hx_compress_set compression, array_t* jobs,
                             zn_retrieve_parsed_ticket* ticket, log_object* log);
// Waits for an issued read, frees its job array, clears the ticket and
// gives the number of blocklets fetched (0 on error).
u64 zn_retrieve_parsed_wait(zn_retrieve_parsed* object, zn_retrieve_parsed_ticket* ticket,
                            log_object* log, u64* count);
// Fetches the data of those of the `count` blocklets from the data
// position on whose bit is set in `mask` (every one when NULL), as far as
// `limit` goes; each selected blocklet of a full-hash BLOB is first looked
// up in its cluster by full hash (absent: code 6) and its entry applied to
// the parsed blocklet. Advances the data position by `count`.
u64 zn_retrieve_parsed_read_selected(zn_retrieve_parsed* object, u8* base, u64 limit,
                                     array_t* parsed, u64 count, const bitmap* mask,
                                     log_object* log);

#endif
