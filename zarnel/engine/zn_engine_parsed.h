// The parsed side of the store-engine seam: how the ZNP4 server halves
// store blocklets that were parsed elsewhere, ask which blocklets the
// store already holds, add references to a BLOB by tag, and read a stored
// BLOB back as blocklets. A session (zn_engine.h) makes these objects:
// create_parsed_store, create_match, increment_reference_count and
// create_parsed_retrieval.
//
// Blocklets cross the seam as parsed blocklets (zarnel/parse/
// zn_parsed_blocklet.h, declared here only by name: the engine folder sits
// below parse/, so a port never looks inside one; an engine that implements
// them, and the callers, include that header). A blocklet handed to a port
// is the caller's: the port copies what it keeps before it returns.
//
// Errors: as in zn_engine.h, every port returning u64 returns an error
// stack the caller owns (0 on success), and every port has a base answer
// of code 7 "Zarnel feature is not supported." (accessors answer 0 or
// false), so an engine implements only what it has.
//
// Thread safety: one object is used by one thread at a time (the menu
// server's, or the blocklet server's); objects of one session, and of
// several sessions of one pool, may run on several threads at once, so the
// engine guards what they share.
#ifndef ZARNEL_ENGINE_ZN_ENGINE_PARSED_H
#define ZARNEL_ENGINE_ZN_ENGINE_PARSED_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine.h"

struct zn_blob_store_counts;
struct zn_operation_statistics;
struct zn_parsed_blocklet;

namespace zn {

// ------------------------------------------------------------ records

// How a parsed store is made (the options record of the store that the
// ZNP4 target builds from the client's options).
struct parsed_store_options {
  bool check_data = false;
  bool skip_compaction = false;
  bool skip_compression = false;
  bool skip_deduplication = false;
  bool skipped_filter = false;  // the source parsed without a filter
  bool budget_limited = false;
  u32 initial_reference_count = 1;
};

// What a match says of one blocklet. The ZNP4 match object turns these
// into its wire states: present stays present, a collision is missing.
enum class match_answer : u32 {
  missing = 0,    // not held: its data is needed, stored as new
  present = 1,    // held in `cluster`: add it by hash, no data needed
  flagged = 2,    // held, but the stored copy is flagged: data needed
  unchecked = 3,  // the store could not look (no budget, no candidate)
  collision = 4,  // a held blocklet has the hash but other bytes
};

// One entry of a match: the answer and, for present and flagged, the
// cluster that holds the blocklet (0 otherwise, and for patterns).
struct match_entry {
  match_answer answer = match_answer::missing;
  u32 cluster = 0;
};

// How add_received stores its blocklet: as add_blocklet does (new_copy),
// or as add_blocklet_matched with (matched) or without (unmatched) a match.
enum class add_way : u32 { new_copy = 0, matched = 1, unmatched = 2 };

// The compressed block a source sent for a blocklet, kept beside the plain
// bytes the receiver decoded from it: one compressed block in the form of a
// compressed parsed blocklet (the length prefix and the bytes, behind a
// compressed-block header that names its function), `length` bytes at
// `data`. A receiver hands one on only after the block decoded to exactly
// the blocklet's length and bytes whose hash matched. data NULL: the
// blocklet came plain.
struct received_block {
  const u8* data = nullptr;
  u64 length = 0;
};

// A summary of a parsed store (for the log line of a stored BLOB): the
// counts written B (blocklets), N (new), MD (meta-data), P (pattern),
// H (holes), U (unique clusters), NL (non-linear segments) and the
// corrupt flag C.
using parsed_store_summary = zn_blob_store_counts;

// ------------------------------------------------------------ parsed store

// A new BLOB stored from parsed blocklets, in BLOB order. The offset is
// where the next blocklet lands: a data blocklet advances it by its
// unfiltered length, a pattern blocklet too, a meta-data blocklet by 0;
// the length is the highest offset reached. Once in error (a failed add or
// stitch) the store takes nothing more but cancel.
class parsed_store_port {
 public:
  parsed_store_port(const parsed_store_port&) = delete;
  parsed_store_port& operator=(const parsed_store_port&) = delete;

  // Adds blocklets the caller was told are held (a match answered
  // present), by hash and length, each with its `cluster` as a hint; no
  // data is read. Adds in order until one is not held: *added is the
  // number added, and blocklets[*added] (when *added < count) is the one
  // "not found", which is no error: the caller asks for its data.
  virtual u64 add_hashes(const zn_parsed_blocklet* blocklets, u64 count, u64* added);
  // Stores a blocklet with its data as a new copy, without matching (a
  // match answered flagged). Compressed data is decompressed first.
  virtual u64 add_blocklet(const zn_parsed_blocklet& blocklet);
  // Stores a blocklet with its data; with `match` a held copy of the same
  // hash and length gains a reference instead (a match answered
  // unchecked), without it the blocklet is entered as new (missing).
  virtual u64 add_blocklet_matched(const zn_parsed_blocklet& blocklet, bool match);
  // add_blocklet or add_blocklet_matched (by `way`) of a plain `blocklet`
  // that came as `block` (received_block: data NULL when none). An engine
  // whose store would compress the bytes into that very block may keep the
  // block as it came instead of compressing again; what reads the blocklet
  // back sees the same bytes either way. Both are the caller's: the port
  // copies what it keeps. The base ignores the block and calls the plain
  // add, so an engine without a use for it implements nothing more.
  virtual u64 add_received(const zn_parsed_blocklet& blocklet, const received_block& block,
                           add_way way);
  virtual u64 get_offset();
  virtual u64 get_length();
  // Hands pending blocklet batches to the store.
  virtual u64 flush();
  // The counts of what was stored; *out is the caller's.
  virtual u64 get_summary(parsed_store_summary* out);
  // The tag of what was stored so far, by the pool's BLOBTag (0: the hash
  // of the BLOB's bytes; 1: the hash of the blocklet hashes in BLOB order;
  // 2: a sequence tag, drawn at the first call and kept). Tag-width bytes.
  virtual u64 get_tag(u8* tag);
  // Ends the BLOB under `tag` (tag-width bytes) with the initial reference
  // count; a tag already held gains the references instead of a second
  // copy.
  virtual u64 finish(const u8* tag);
  // Drops what was stored. Cancel after finish or cancel is code 10010.
  virtual u64 cancel();
  // True once finished or cancelled, or in error.
  virtual bool is_done();
  // The operation's statistics (input bytes, unique bytes before and after
  // compression); the record is initialised by the caller.
  virtual u64 operation_statistics(zn_operation_statistics* out);
  // Appends [source_offset, source_offset + length) of the stored BLOB
  // `source_tag` (tag-width bytes), as write_blob_range of a store stream:
  // length 0 takes the rest of the source; a source marked corrupt is
  // code 6 "Source BLOB is corrupt." unless store_corrupt, when it is
  // copied, *source_corrupt set and the new BLOB marked corrupt; a range
  // outside the source is code 8; an unknown source code 5. *stitched is
  // the bytes appended.
  virtual u64 stitch(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                     u64* stitched, bool* source_corrupt);
  // Stores a segment of plain stream bytes at the offset: the engine cuts
  // it into blocklets as an unfiltered store stream would (the segment's
  // end ends its last blocklet) and stores each as add_blocklet_matched
  // with a match does. *added is the blocklets stored.
  virtual u64 store_data(const void* data, u64 length, u64* added);
  // Stores blocklets a peer says lie in cluster `cluster`, by hash and
  // length, no data read, in order: *added is the number stored. One the
  // cluster does not hold is code 6 "Cluster %u does not contain
  // blocklet: '%s'." with "BLOB or blocklet data is missing or corrupt.",
  // and the store stays usable; with tolerate_missing the engine may store
  // it all the same and mark the BLOB corrupt (ZN_BLOB_FLAG_CORRUPT).
  // Pattern blocklets are stored as patterns.
  virtual u64 add_cluster_blocklets(const zn_parsed_blocklet* blocklets, u64 count, u32 cluster,
                                    bool tolerate_missing, u64* added);
  // Moves where the next blocklet lands. A range that already holds data
  // is code 7 "Store does not support overwriting data." at the next add;
  // an engine that keeps its BLOBs in order without holes refuses any
  // offset but the current one at once (code 7), the store unchanged.
  virtual u64 set_offset(u64 offset);
  // The BLOB map of the BLOB being stored: true when a stored blocklet
  // holds byte `position`, with *number its place among the BLOB's
  // blocklets in order (meta-data blocklets counted) and *start the offset
  // where it begins; false (both 0) for a byte no blocklet holds.
  virtual bool lookup(u64 position, u64* number, u64* start);
  // The stored blocklet that starts at `offset` with unfiltered length
  // `length` (several may start at one offset: meta-data blocklets, of
  // length 0, before the data blocklet there). *found false when none
  // does; else *out describes it (hash, lengths, flags, cluster, pattern;
  // data NULL) and *more says whether another blocklet starts at that
  // offset after it. An offset inside a stored blocklet is code 8
  // "Blocklet does not start at given offset.".
  virtual u64 find_blocklet(u64 offset, u64 length, bool* found, bool* more,
                            zn_parsed_blocklet* out);
  // The blocklets stored so far, meta-data and pattern blocklets included.
  virtual u64 get_blocklet_count();
  // The BLOB being stored as a found BLOB is described: the reference
  // count it will have, its length (the highest offset) and header flags.
  virtual u64 get_blob(blob_properties* out);
  // ZN_BLOB_FLAG_* of the BLOB being stored.
  virtual u32 get_blob_flags();
  // Sets (value true) or clears the header flags `flag` of the BLOB being
  // stored; the finished BLOB keeps them.
  virtual u64 set_blob_flag(u32 flag, bool value);
  // Frees the store; one neither finished nor cancelled is cancelled.
  virtual void destroy() = 0;

 protected:
  parsed_store_port() = default;
  virtual ~parsed_store_port() = default;
};

// ------------------------------------------------------------ match

// Which blocklets the store holds. One object per menu server: it may keep
// a cluster checked out between calls.
class match_port {
 public:
  match_port(const match_port&) = delete;
  match_port& operator=(const match_port&) = delete;

  // Answers each of `count` blocklets into entries[i], except entries the
  // caller already set to present (another menu brings that data), which
  // are left alone. A pattern blocklet is present with cluster 0.
  virtual u64 match(const zn_parsed_blocklet* blocklets, u64 count, match_entry* entries);
  virtual void destroy() = 0;

 protected:
  match_port() = default;
  virtual ~match_port() = default;
};

// ------------------------------------------------------------ parsed retrieval

// A stored BLOB read back as parsed blocklets, for the ZNP4 source
// (replication) and its blocklet server.
class parsed_retrieval_port {
 public:
  parsed_retrieval_port(const parsed_retrieval_port&) = delete;
  parsed_retrieval_port& operator=(const parsed_retrieval_port&) = delete;

  virtual u64 blocklet_count();
  virtual u64 length();
  // The next `count` blocklets in BLOB order into out[0..*got): hash,
  // lengths, flags, cluster and pattern, data NULL. *got is smaller at the
  // end (0 there).
  virtual u64 get_blocklets(u64 count, zn_parsed_blocklet* out, u64* got);
  // Starts reading the data of `count` blocklets (found by hash and
  // length; pattern blocklets are written as their fill byte) into
  // `buffer` of `size` bytes, one after another. compression_set says
  // which compression ids the reader accepts (all ones: plain data only).
  // The caller keeps buffer and blocklets alive until wait_job returns;
  // then each blocklet's data (and compressed length and flags, when
  // delivered compressed) describes its bytes in the buffer. *job names it.
  virtual u64 start_job(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count,
                        u64 compression_set, u64* job);
  // Waits for a started job: *count is the blocklets delivered. A blocklet
  // the store no longer holds is code 6; a buffer too small code 8; an
  // unknown job code 8.
  virtual u64 wait_job(u64 job, u64* count);
  // Frees the retrieval. REQUIRES: every started job waited for.
  virtual void destroy() = 0;

 protected:
  parsed_retrieval_port() = default;
  virtual ~parsed_retrieval_port() = default;
};

}  // namespace zn

#endif
