// A source-BLOB reader: one stored BLOB of a local pool, opened for parsed
// retrieval (zn_retrieve_parsed.h) on the local session (zn_local_session.h)
// inside the caller's store operation, whose
// segments it writes into a parsed store (zn_store_parsed.h), feeding the
// BLOB's tag calculator as it goes. The stitch master
// (zn_stitch_master.h) keeps readers; tests may use one directly.
//
// Writing a segment. Blocklets wholly inside the segment are stored by
// reference to their clusters and never read; so are the meta-data
// blocklets when the whole source goes to offset 0 of the new BLOB. Only
// the (at most two) boundary blocklets of the segment and the meta-data
// blocklets that must be rebased are read, cut to the segment and hashed
// again. A segment that starts at or after the previous one resumes from
// the last meta-data run passed, instead of scanning from the start.
//
// Errors (each function returning an error stack; the caller owns it):
// 8 "The requested segment is not in the source BLOB. ..." for a segment
// outside the source; 6 "Source BLOB is corrupt." for a source flagged
// possibly corrupt, or one found corrupt while writing (it is then marked
// so on disk), unless `allow_corrupt` lets it through with a Warning;
// 6 with the text of the broken rule for stored blocklets whose lengths or
// meta-data contradict each other, the source then marked possibly
// corrupt (with `allow_corrupt` the copy goes on, *corrupt set: a
// meta-data blocklet of unsound records is left out, a blocklet whose
// lengths its meta-data does not explain is cut from its stored bytes
// taken as the stream's own, zeros where they do not reach); 6 when the
// list ends before the segment does; 7 for a cut through a multi-byte
// pattern; the retrieval's and the parsed store's errors (a failed read
// ends the segment even with `allow_corrupt`: the bytes are unknown).
//
// Ownership: create returns a reader the caller destroys; it borrows the
// local session (a session handle's is zn_session_handle_get_transaction).
//
// Thread safety: one thread at a time.
#ifndef ZARNEL_STORE_ZN_SOURCE_BLOB_H
#define ZARNEL_STORE_ZN_SOURCE_BLOB_H

#include "halvex/foundation/hx_types.h"

struct log_object;
struct zn_blob_stitch_counts;
struct zn_source_blob;
struct zn_store_parsed;
struct zn_tag_calculator;

namespace zn {
class session_port;
}

inline constexpr u32 ZN_SOURCE_BLOB_MAG1 = 0x05f62496;
inline constexpr u32 ZN_SOURCE_BLOB_MAG2 = 0x03317392;

// Opens the source `tag` (the pool's tag width) on the local session,
// inside the operation the caller's store runs. *out must be NULL ("NULL
// pointer expected in create."). Errors: those of opening it for parsed
// retrieval (5 for a BLOB not stored, 7 for another engine's session).
u64 zn_source_blob_create(zn::session_port* session, log_object* log, const u8* tag,
                          zn_source_blob** out);

void zn_source_blob_check(const zn_source_blob* reader);

// Frees the reader and what it holds. NULL does nothing.
void zn_source_blob_destroy(zn_source_blob* reader);

// Writes `length` bytes of the source from `offset` (length 0: the rest)
// at the parsed store's current offset. *written: the length placed;
// *corrupt: the source was found possibly corrupt (see Errors).
u64 zn_source_blob_write_segment(zn_source_blob* reader, log_object* log, zn_store_parsed* store,
                                 zn_tag_calculator* calculator, u64 offset, u64 length,
                                 bool allow_corrupt, u64* written, bool* corrupt);

// The source's tag (valid as long as the reader), and whether it is `tag`.
const u8* zn_source_blob_get_tag(zn_source_blob* reader);
bool zn_source_blob_has_tag(zn_source_blob* reader, const u8* tag);

// Adds the blocklets read and the blocklets stitched to *counts.
void zn_source_blob_add_counts(const zn_source_blob* reader, zn_blob_stitch_counts* counts);

#endif
