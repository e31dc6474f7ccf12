// The journal file: one file of a local store recording, durably and in
// order, which BLOB tags and which cluster numbers are in flight. A change
// adds its keys before it starts and removes them once it is safe on disk;
// after an unclean stop the store reads its journals back to learn what to
// examine. The master journal (zn_master_journal.h) owns a directory of
// these files and lends each to one session journal at a time.
//
// Entries (in memory): an action (add or remove), a kind (BLOB tag or
// cluster number), the key, a written flag and a sequence number taken
// from the journal's next sequence number. Ordering, used by compaction
// and the getters: kind (tags first); tags by byte comparison, clusters
// ascending; then sequence number. Compaction cancels each remove against
// the nearest earlier add of its key and drops removes with nothing to
// cancel, so a compacted list holds adds only.
//
// Stored form: 512-byte blocks, little-endian, written and read field by
// field. Block 0 is the header:
//   0   u32  magic 0x4B3CEDAB (bytes AB ED 3C 4B)
//   4   u16  version, 2
//   6   16   MD5 of the concatenated log digests (each log's bytes 496..511)
//   22  474  0xF1 filler
//   496 16   MD5 of bytes 0..495
// A version-1 header holds the u32 1 at offset 0 and no log digest; it is
// read, never written. Blocks 1..N are logs: byte 0 the entry count
// (0..255), the entries back to back, 0xF1 up to 495, the MD5 of bytes
// 0..495 at 496. An entry is action u8, kind u8, sequence u64, then the tag
// (tag-width bytes, kind 0) or the cluster number u32 (kind 1); it never
// spans two logs. An empty journal is the header alone.
//
// Writes: every write rewrites the whole file through "<name>.tmp" (logs,
// cut to logs + 1 blocks, header, file sync, close, rename over the
// journal, sync of the journal's directory), so the file on disk is the
// previous complete journal or the new one, and an add returns only once
// the directory entry is durable. Each write is timed as the metric
// "journal write"; the change of file size goes to ZN_STAT_DISK.
//
// Errors: error stacks the caller owns and frees. A damaged file is error
// 6 "The journal file is corrupt." with the site line of what is wrong,
// never an assertion: "Internal reference #59FDD5CA." (no header),
// "#F7447DB1." (header digest), "#EB3CEDAB." (magic), "#E9193E1D." (missing
// log), "#DB5BB5A5." (log digest), "#1A1B1430." (log digest chain),
// "#4E6A0B17." (unknown entry kind in a sealed log), "#C2D05E39." (entry
// running past the log's digest). A newer format is 10004 "Unknown journal
// file format." and "You need a newer version of this program to read this
// Zarnel.". Write failures add "An error was encountered while writing to
// the journal file \"%s\"." (the temporary name). The file layer's codes
// follow the error-number rule of zn_disk_array.h.
//
// Misuse asserts: a damaged or NULL journal ("Journal is NULL.", "Journal
// mag1.", "Journal mag2."), a cluster array whose element size is not 4
// ("Array is wrong type."), a tag of the wrong width ("Bad entry size.").
//
// Ownership: open returns a journal the caller closes with
// zn_journal_close (the one way to free it). Arrays returned by the getters
// are new; the caller frees them with array_destroy. Settings and
// statistics outlive the journal.
//
// Thread safety: none inside, but for zn_journal_get_size. Callers
// serialise every other call on one journal (the master journal lends it
// to one session journal at a time); distinct journals are independent.
#ifndef ZARNEL_JOURNAL_ZN_JOURNAL_H
#define ZARNEL_JOURNAL_ZN_JOURNAL_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct log_object;
struct zn_journal;
struct zn_settings;
struct zn_statistics;

inline constexpr u32 ZN_JOURNAL_MAG1 = ZN_KIND_JOURNAL;  // 0xB950A5D0
inline constexpr u32 ZN_JOURNAL_MAG2 = 0x8113DB82u;

// The format's constants.
inline constexpr u32 ZN_JOURNAL_BLOCK_SIZE = 512;
inline constexpr u32 ZN_JOURNAL_MAGIC = 0x4B3CEDABu;
inline constexpr u16 ZN_JOURNAL_VERSION = 2;
inline constexpr u32 ZN_JOURNAL_LOG_ROOM = 495;   // entry bytes of one log (1..495)
inline constexpr u32 ZN_JOURNAL_DIGEST_AT = 496;  // each block's own MD5
inline constexpr u32 ZN_JOURNAL_CHAIN_AT = 6;     // the header's MD5 of the log digests
inline constexpr u8 ZN_JOURNAL_FILLER = 0xF1;
inline constexpr u64 ZN_JOURNAL_ENTRY_HEAD = 10;     // action, kind, sequence
inline constexpr u64 ZN_JOURNAL_CLUSTER_ENTRY = 14;  // head + u32

// Actions and kinds of an entry.
enum : u8 { ZN_JOURNAL_ADD = 0, ZN_JOURNAL_REMOVE = 1 };
enum : u8 { ZN_JOURNAL_BLOB = 0, ZN_JOURNAL_CLUSTER = 1 };

// ------------------------------------------------------------ create, check, close

// Opens the journal `file_name` (a full path; its directory exists).
// Deletes a leftover "<file_name>.tmp" first (the journal itself is left
// as it was), creates an empty journal when the file is missing (synced
// with its directory), then reads it back unless no_read is set (the list
// then starts empty). A short file the disk-array layer repaired is read
// with the Warning "The journal file is incomplete, using partial
// journal.". The tag width and JournalFileSize_ are read from settings
// once. On failure *out is NULL, nothing is written and the error says why
// (codes in the header comment).
u64 zn_journal_open(const char* file_name, log_object* log, const zn_settings* settings,
                    zn_statistics* s, bool no_read, zn_journal** out);
// zn_journal_open with reading; unless no_compaction is set the entries
// are then compacted and the next sequence number set with
// zn_journal_next_sequence.
u64 zn_journal_open_compacted(const char* file_name, log_object* log, const zn_settings* settings,
                              zn_statistics* s, bool no_compaction, zn_journal** out);
// Rewrites the file as an empty journal (open without reading, close with
// a write); the first error of the two.
u64 zn_journal_reset(const char* file_name, log_object* log, const zn_settings* settings,
                     zn_statistics* s);
// Asserts the journal is not NULL and its guard words are intact.
void zn_journal_check(const zn_journal* journal);
// Writes unless no_write is set, then frees the journal whatever the write
// gave (NULL is ignored); returns the write's error.
u64 zn_journal_close(zn_journal* journal, log_object* log, bool no_write);

// ------------------------------------------------------------ changes

// Appends an add of the tag (tag-width bytes) and writes at once: on
// success the add is on disk, file and directory entry.
u64 zn_journal_add_blob(zn_journal* journal, log_object* log, const u8* tag);
// Appends an add per tag of the array (elements of the tag width), in
// order, and writes once: the same file as one add per tag. An empty array
// does nothing.
u64 zn_journal_add_blobs(zn_journal* journal, log_object* log, const array_t* tags);
// Appends one add per u32 number of the array and writes once; an empty
// array does nothing. REQUIRES: element size 4 ("Array is wrong type.").
u64 zn_journal_add_clusters(zn_journal* journal, log_object* log, const array_t* numbers);
// Append removes; they are written by the next write, flush, clear or
// close (a removal is never urgent: what it forgets is safe already).
void zn_journal_remove_blob(zn_journal* journal, const u8* tag);
void zn_journal_remove_cluster(zn_journal* journal, u32 number);
// REQUIRES: element size 4 ("Array is wrong type.").
void zn_journal_remove_clusters(zn_journal* journal, const array_t* numbers);
// Empties the list and writes the empty journal.
u64 zn_journal_clear(zn_journal* journal, log_object* log);
// Writes when entries were added or removed since the last write, else
// nothing.
u64 zn_journal_flush(zn_journal* journal, log_object* log);
// Compacts when removes are waiting and rewrites the file. A failure
// before the logs are written leaves the pending count; one after them has
// already zeroed it (the caller learns of the failure either way). The
// list is never changed by a failure beyond that compaction.
u64 zn_journal_write(zn_journal* journal, log_object* log);

// ------------------------------------------------------------ getters
// Each works on a compacted copy: the list keeps its order and state.

bool zn_journal_has_blob(const zn_journal* journal, const u8* tag);
bool zn_journal_has_cluster(const zn_journal* journal, u32 number);
// The tags still added, sorted, each once: a new array of tag-width
// elements.
array_t* zn_journal_get_blob_tags(const zn_journal* journal);
// The cluster numbers still added, ascending, each once, cluster 0 at the
// start skipped: a new array of u32.
array_t* zn_journal_get_cluster_numbers(const zn_journal* journal);
bool zn_journal_is_empty(const zn_journal* journal);
// The file size has reached JournalFileSize_.
bool zn_journal_is_full(const zn_journal* journal);
// The file's size in bytes after the last write or open. The one getter
// any thread may call while the journal's user writes it (the master
// journal sums its lent journals): it reads the last size recorded.
u64 zn_journal_get_size(const zn_journal* journal);
// The number the next entry should take: one more than the highest
// sequence number in the list, 0 for an empty list. (The highest, not the
// last-sorting: after compaction the last entry sorts last by key, and
// numbering from it could place a new remove before the add it cancels.)
u64 zn_journal_next_sequence(const zn_journal* journal);
// The entries in list order (tests and diagnostics): count and the i-th
// entry's fields.
u64 zn_journal_entry_count(const zn_journal* journal);
struct zn_journal_entry_view {
  u8 action;      // ZN_JOURNAL_ADD or ZN_JOURNAL_REMOVE
  u8 kind;        // ZN_JOURNAL_BLOB or ZN_JOURNAL_CLUSTER
  bool written;   // went into a written log since it was made
  u32 cluster;    // kind 1
  const u8* tag;  // kind 0: tag-width bytes, valid until the next change
  u64 sequence;   // its sequence number
};
zn_journal_entry_view zn_journal_entry_at(const zn_journal* journal, u64 i);

#endif
