// The store stream: one new BLOB of a local pool written as a byte stream.
// Writes of any size, in order or at chosen offsets, and ranges of other
// stored BLOBs go in; the stream runs the bytes through the BLOB parser
// (filters, cutting, hashing), stores each parsed blocklet with the parsed
// store, feeds the tag calculator, and hands ranges of other BLOBs to its
// stitch master. Asking for the tag completes the BLOB (buffered bytes,
// deferred stitches, holes filled with zero patterns); finish enters it in
// the pool.
//
//   zn_store_stream* s = nullptr;
//   u64 es = zn_store_stream_create(session, log, options, nullptr, &s);
//   es = zn_store_stream_write(s, log, data, n, false);  ... as often as needed
//   es = zn_store_stream_finish(s, log, tag);            (or cancel)
//   es = zn_store_stream_destroy(s, log);
//
// Where cuts fall. The parser is fed in windows of a fixed size that
// depends on the pool's settings alone (for a filtered stream the parser's
// look-ahead), and a window is parsed only once it is full or the stream
// ends: how the caller splits its writes never moves a cut or a meta-data
// blocklet, so any split of the same bytes stores the same blocklets and
// gives the same tag.
//
// Non-linear writes. A write (or seek) away from the end of what was handed
// to the parser first parses what is buffered as final, then restarts the
// parser at the new position. Not supported (code 7) under BLOBTag "Hash"
// and in pools without BLOBStoresFullHash. A range left unwritten when the
// tag is asked for is a hole: it is filled with zero blocklets of at most
// MaximumBlockletLength bytes (zero patterns, or with check data zero
// blocklets carrying data), which hash and tag as written zeros would.
//
// Data shift. options.filter_argument's low 16 bits are added (modulo
// 2^16) to every little-endian 16-bit word, words counted from the BLOB's
// start; an odd byte at the end of a write waits for its partner, and a
// stream that ends on one stores it as it is. Range writes are refused with
// a shift (code 7). A word whose two bytes come in writes that do not
// follow each other (a non-linear write starting or ending inside it) is
// stored as it is: its halves are never together.
//
// Errors: every u64 is an error stack the caller owns, 0 on success.
// Errors of the parser, the parsed store and the stitch master come back
// unchanged. After an error of the tag path (get_tag, finish) or of a range
// write the stream has failed: the parsed store is cancelled (unless it had
// already ended) and "Error storing BLOB." is added. Code 7 for a write
// after the tag was computed ("Writing BLOB data after the tag has been
// retrieved is not supported."). Misuse asserts: a write, range write or
// tag after a failure ("Attempt to continue on error."), a non-linear write
// or tag while an unbuffered write left bytes with the caller (see
// write_unbuffered), a damaged stream ("Store stream is NULL", "Store
// stream Mag1.", "Buffer is NULL.", "Store stream Mag2.").
//
// Ownership: create returns a stream the caller destroys. The session
// (and through it the pool) outlives the stream; the observe object, when
// given, too. Data handed to a write is borrowed for the call only, except
// as write_unbuffered says.
//
// Thread safety: one thread at a time (the API's per-store mutex). A
// "Hash" tag is computed on a hash thread alongside each write and waited
// for before the write returns.
#ifndef ZARNEL_STORE_ZN_STORE_STREAM_H
#define ZARNEL_STORE_ZN_STORE_STREAM_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct hx_observe_t;
struct log_object;
struct zn_operation_statistics;
struct zn_parsed_blocklet;
struct zn_settings;
struct zn_store_parsed;
struct zn_store_stream;
struct zn_transaction;

inline constexpr u32 ZN_STORE_STREAM_MAG1 = 0xD000E012;
inline constexpr u32 ZN_STORE_STREAM_MAG2 = 0xEF0304C0;

// ------------------------------------------------------------------ life

// A stream storing one new BLOB through `session`, a local session
// (zn_local_session.h; another engine's session is code 7 "Invalid handle
// type passed in."). options: filter_type 1 unfiltered, 3
// meta-data filtering, 4 meta-data filtering with random data;
// filter_argument the data shift; non_blocking_stitch is carried only; the
// store options go to the parsed store (skipped filter set for type 1
// only). With `observe` (may be NULL) the stream attaches itself, sets
// "Stream Type" to "Store" and registers "Length" and "Offset" (the write
// position), each as decimal text. On failure *out stays NULL and nothing
// is left behind (the parsed store cancelled). `log` may be NULL.
u64 zn_store_stream_create(zn::session_port* session, log_object* log,
                           const zn::store_stream_options& options, hx_observe_t* observe,
                           zn_store_stream** out);

// Removes the observations (their errors are returned), drops deferred
// stitches of a failed stream and frees everything. A stream neither
// finished nor cancelled cancels its parsed store. NULL does nothing.
u64 zn_store_stream_destroy(zn_store_stream* stream, log_object* log);

void zn_store_stream_check(const zn_store_stream* stream);

// ------------------------------------------------------------------ writing

// Buffered write of `length` bytes at the position; position grows by
// `length` also when the write fails. final: the stream's last bytes
// (parsed to the end at once rather than when the tag is asked for).
u64 zn_store_stream_write(zn_store_stream* stream, log_object* log, const void* data, u64 length,
                          bool final);

// Unbuffered write: `base` holds `held` bytes the caller presented before
// and that were not consumed, followed by `length` new bytes. The stream
// parses from the caller's memory where it can and sets *consumed (of
// held + length); the caller keeps the rest and presents it again, at the
// start of its next call's `base`. A final call consumes everything. While
// bytes are left with the caller, only another write_unbuffered (or
// zn_store_stream_adopt) may follow. The caller's bytes are never
// changed: a stream with a data shift, or with bytes of its own buffered,
// copies the new bytes and consumes them all.
u64 zn_store_stream_write_unbuffered(zn_store_stream* stream, log_object* log, const void* base,
                                     u64 held, u64 length, bool final, u64* consumed);

// Takes into the stream's own buffer the `length` bytes at `data` that the
// last write_unbuffered left with the caller. REQUIRES: they are exactly
// those bytes.
void zn_store_stream_adopt(zn_store_stream* stream, const void* data, u64 length);

// Places [source_offset, source_offset + length) of the stored BLOB
// `source_tag` at the position through the stream's stitch master. In a
// pool with full hashes it may defer the stitch (DeferredBLOBStitchCount,
// DeferredBLOBStitchSources): the length counts it at once, the next
// plain write is then non-linear, and a source that fails is reported at
// the latest by the tag; pools without full hashes stitch at once. *written: the
// bytes placed; *source_corrupt: the source is marked corrupt and
// allow_corrupt let it through. Code 7 under BLOBTag "Hash" or with a data
// shift.
u64 zn_store_stream_write_blob_range(zn_store_stream* stream, log_object* log, const u8* source_tag,
                                     bool allow_corrupt, u64 source_offset, u64 length,
                                     u64* written, bool* source_corrupt);

// Moves the position; the next write there is non-linear unless it is
// where the parser stands.
void zn_store_stream_seek(zn_store_stream* stream, u64 position);
u64 zn_store_stream_tell(const zn_store_stream* stream);

// The largest of what the parser saw, what the parsed store holds and the
// end of deferred stitches.
u64 zn_store_stream_get_length(zn_store_stream* stream);

// Checks the parsed store's cluster in.
u64 zn_store_stream_flush(zn_store_stream* stream, log_object* log);

// Drops deferred stitches and cancels the parsed store (its references
// are removed). Asserts after a failure.
u64 zn_store_stream_cancel(zn_store_stream* stream, log_object* log);

// ------------------------------------------------------------------ the tag

// Completes the BLOB (buffered bytes, deferred stitches, holes) once and
// copies its tag (the pool's tag width) to `tag`; later calls copy the
// same tag. Writes are refused from then on.
u64 zn_store_stream_get_tag(zn_store_stream* stream, log_object* log, u8* tag);

// get_tag, then enters the BLOB in the pool under that tag. With the
// pool's operation logging on, logs "Stored BLOB <tag> <size> <filter>
// <counts>." at Information.
u64 zn_store_stream_finish(zn_store_stream* stream, log_object* log, u8* tag);

// ------------------------------------------------------------------ state

// The parsed store's operation statistics (input, unique before and after
// compression) into *out.
void zn_store_stream_get_statistics(zn_store_stream* stream, zn_operation_statistics* out);

// The parsed store failed, finished or was cancelled.
bool zn_store_stream_has_ended(zn_store_stream* stream);

// Told of each blocklet a segment stored, at its offset; the blocklet's
// data is valid for the call only.
typedef void (*zn_store_segment_fn)(void* context, const zn_parsed_blocklet* blocklet, u64 offset);

// Cuts `length` plain bytes as an unfiltered store stream would (their end
// ends the last blocklet) and stores each blocklet in `store` at its
// offset, then tells `stored` (may be NULL); *added: the blocklets stored.
// The parsed store's errors come back unchanged (the store has then
// failed); blocklets before the failing one stay stored.
u64 zn_store_stream_store_segment(zn_store_parsed* store, const zn_settings* settings,
                                  log_object* log, const void* data, u64 length,
                                  zn_store_segment_fn stored, void* context, u64* added);

// The local store_stream_port over a store stream, for the local session's
// create_store_stream; its write_partial is write_unbuffered.
u64 zn_local_store_stream_create(zn::session_port* session, log_object* log,
                                 const zn::store_stream_options& options, hx_observe_t* observe,
                                 zn::store_stream_port** out);

#endif
