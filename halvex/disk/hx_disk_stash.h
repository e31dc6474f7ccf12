// The disk stash: fixed-size blocks addressed by index in one array file,
// with a header area carrying the owner's user header and the main free
// list, and a journal through which every change reaches the file. The disk
// B+ tree keeps its nodes here.
//
// Files. A stash named P is the data file P + ".dat" and the journal file
// P + "_journal.dat", both array files of B-byte blocks. Blocks 0 to hb - 1
// of the data file form the header area; blocks hb to N - 1 are user
// blocks, overflow blocks of the free list, or free. Little-endian:
//
//   primary header (108 bytes): 0 u32 version (2) | 4 u32 B | 8 u32 hb |
//     12 u32 zero | 16 u32 U | 20 u64 N | 28 64 zero bytes | 92 MD5 of 0..91
//   extended header: 108 U bytes user header | 108 + U the main free list
//     (hx_free_list.h), zero-filled | hb·B - 16 MD5 of 108..hb·B - 17
//   overflow block: the serialised list in bytes 0..B - 17, its MD5 after.
//
// The main list holds indexes in [hb, N - 1] with capacity
// (hb·B - U - 148) / 8; its overflow chain lives in overflow blocks, of
// which the first few are cached in memory (the cache target says how many
// free indexes to keep there, so that many allocations need no I/O).
//
// Journal image (rewritten in place by each commit, never truncated: bytes
// after L are left from an older, longer image and ignored). For c modified
// overflow lists and n staged user blocks, P(k) = (8k + 107) / B + 1 and
// L = B·(hb + P(c + n) + c + n):
//   0 the new header area | H = hb·B: u64 sequence | u64 committed count
//   before | u64 N after | u32 L | 32 zero bytes | H + 60 MD5 of 0..H + 59 |
//   H + 76 MD5 of H + 92..L - 1 | H + 92 u64 sequence again | u32 c | u32 n
//   | c overflow indexes | n user indexes | zeros to H + P·B | c overflow
//   blocks | n user blocks.
//
// One commit (the owner's calling order): allocate and free the indexes it
// needs; hx_disk_stash_prepare(n); write the user header region; for each
// changed block hx_disk_stash_set_modified_block and fill its region;
// hx_disk_stash_commit. The commit writes and syncs the whole image to the
// journal, then the blocks and, last, the header area into the data file,
// syncing each. Crash promise: after a crash at any point the data file is
// as of the previous commit, or the journal holds a complete image of the
// commit in flight whose replay (hx_disk_stash_apply_journal, or recovery
// at open when the data file's header area is torn) makes the data file
// that commit's. Never a mix, provided the owner replays when it finds the
// journal's user header ahead of the data file's. Creating the stash syncs
// both files and their directory before it returns.
//
// Hostile files: every count and size read from a file is checked in 64
// bits before it is used to allocate, read or write; a damaged or forged
// file gives 601 with a line naming the fault, never an assertion, a loop, a
// write into the header area or an allocation beyond the file's size.
//
// Errors (error-stack codes): 601 HX_DISK_STASH_CORRUPT contents corrupt or
// inconsistent; 602 HX_DISK_STASH_WRITE a write, resize, truncation, sync or
// rename failed; 603 HX_DISK_STASH_READ a file cannot be created, opened or
// read; an underlying 50007 (no space) becomes 604 and 50010 (no memory)
// 605 wherever 602 or 603 would be, the underlying lines kept. Misuse is
// asserted (texts beside each function).
//
// Thread safety: none. The stash takes no lock; its owner serialises every
// call. Ownership: hx_disk_stash_open makes the stash, hx_disk_stash_close
// (or _close_and_delete) frees it; blocks handed out through hx_block
// out-parameters own their bytes (free them with hx_block_free_data).
#ifndef HALVEX_DISK_HX_DISK_STASH_H
#define HALVEX_DISK_HX_DISK_STASH_H

#include <vector>

#include "halvex/disk/hx_free_list.h"
#include "halvex/foundation/hx_block.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"

struct hx_array_file;
struct iostat;
struct log_object;

inline constexpr u32 HX_DISK_STASH_MAG1 = 0xD703662D;
inline constexpr u32 HX_DISK_STASH_MAG2 = 0xE023C190;
inline constexpr u32 HX_DISK_STASH_OVERFLOW_MAG1 = 0x4FC4ED9C;
inline constexpr u32 HX_DISK_STASH_OVERFLOW_MAG2 = 0x9AD2E9A4;

inline constexpr u32 HX_DISK_STASH_CORRUPT = 601;
inline constexpr u32 HX_DISK_STASH_WRITE = 602;
inline constexpr u32 HX_DISK_STASH_READ = 603;
inline constexpr u32 HX_DISK_STASH_NO_SPACE = 604;
inline constexpr u32 HX_DISK_STASH_NO_MEMORY = 605;

inline constexpr u32 HX_DISK_STASH_VERSION = 2;
inline constexpr u32 HX_DISK_STASH_PRIMARY_SIZE = 108;

// The largest journal image: a commit whose image would be longer fails
// with 602 "Disk stash journal too big." before writing anything, and a
// journal recording a longer image is refused as corrupt.
inline constexpr u64 HX_DISK_STASH_JOURNAL_LIMIT = 104857600;  // 100 MiB
// Tests lower the limit for the whole process (0 puts the default back; a
// value above the default is taken as the default).
void hx_disk_stash_set_journal_limit(u64 bytes);
u64 hx_disk_stash_get_journal_limit();

// One cached list of the overflow chain.
struct hx_disk_stash_overflow {
  u32 mag1;            // HX_DISK_STASH_OVERFLOW_MAG1
  u64 index;           // the overflow block's index, never 0
  bool modified;       // differs from the block on disk: journaled at the next commit
  hx_free_list* list;  // the list; NULL for a placeholder not read yet
  u32 mag2;            // HX_DISK_STASH_OVERFLOW_MAG2
};

// Object kind "disk stash". Private to hx_disk_stash*.cpp; read it through
// the getters.
struct hx_disk_stash {
  u32 mag1;                                        // HX_DISK_STASH_MAG1
  hx_block journal_cache;                          // staged image, 512-aligned; empty until needed
  u32 version;                                     // primary header version, carried through
  u64 journal_cache_peak;                          // largest journal cache length ever
  std::vector<u64> modified;                       // block index of each staged slot
  hx_free_list* main_list;                         // the header's free list
  u64 cache_target;                                // free indexes to hold in memory
  std::vector<hx_disk_stash_overflow*> overflows;  // cached prefix of the chain, in order
  u64 committed_block_count;                       // N of the data file as of the last commit
  u64 block_count;                                 // N with the growth since then
  u64 journal_block_count;                         // N of the journal last written or read
  hx_array_file* journal;                          // the journal file
  u64 sequence;                                    // commit counter
  hx_array_file* data;                             // the data file
  u32 growth_blocks;                               // blocks added when no free index is left
  u32 header_blocks;                               // hb
  u32 user_header_size;                            // U
  u32 mag2;                                        // HX_DISK_STASH_MAG2
};

// How far a failed commit got, for an owner that must know whether the new
// state may already be durable.
enum hx_disk_stash_commit_state : u32 {
  // The data file holds the commit. With an error, only reading the next
  // overflow lists into the cache failed afterwards.
  HX_DISK_STASH_COMMIT_DONE = 0,
  // Failed before the journal was written: nothing of this commit is on
  // disk; the files hold the previous commit.
  HX_DISK_STASH_COMMIT_NOT_WRITTEN = 1,
  // Failed while writing the journal or later: the journal may hold this
  // commit complete, so a crash now could bring it back through replay.
  // The owner must treat the change as possibly made (retry the commit or
  // replay), never as undone.
  HX_DISK_STASH_COMMIT_IN_DOUBT = 2,
};

// ------------------------------------------------------------ create, open, close

// Creates the files of a stash named `prefix`: hb = the fewest B-byte blocks
// holding 108 + U + 24 + 8·F + 16 bytes; the data file holds hb + I' blocks
// with [hb, hb + I') free (I' = min(initial_free, the main list's
// capacity)), the journal is empty; both and their directory are synced.
// *header_size = hb·B. Affinities: NULL or 8 bytes (hx_array_file.h).
// Asserts "Block size too small." (B < 72), "Free list size too small."
// (F < 4), "Header too short.", "NULL stash size pointer.".
u64 hx_disk_stash_create(const char* data_affinity, const char* journal_affinity,
                         const char* prefix, const hx_block* user_header, u32 block_size,
                         u32 free_list_size, u32 initial_free, iostat* s, u64* header_size,
                         log_object* lg);
// Opens a stash. *user_header receives a copy of the data file's user
// header; when the journal file existed and was not empty *journal_existed
// is set and *journal_header receives the journal's (the owner compares the
// two and calls hx_disk_stash_apply_journal when the data file missed the
// journal's commit). A journal that does not read is logged at Debug and
// ignored. With `recover`, a data file whose header area is corrupt, or
// whose overflow chain a commit cut short has overwritten, is rewritten
// from a valid journal (*used_journal set; *user_header is then the
// journal's). growth 0 or above the
// main list's capacity means that capacity. Every out pointer and the log
// are required (asserted).
u64 hx_disk_stash_open(const char* journal_affinity, const char* prefix, bool recover,
                       u32 cache_target, u32 growth, const char* display_name, iostat* s,
                       log_object* lg, hx_disk_stash** out, hx_block* user_header,
                       bool* journal_existed, bool* used_journal, hx_block* journal_header);
// Frees everything; the files' close errors are logged at Debug and dropped
// (nothing unsynced can be lost: every commit synced before it returned).
void hx_disk_stash_close(hx_disk_stash* stash, iostat* s, log_object* lg);
// Closes both files, deletes each whose close succeeded, frees the stash.
void hx_disk_stash_close_and_delete(hx_disk_stash* stash, iostat* s, log_object* lg);
// Asserts "Stash is NULL.", "Header magic invalid.", "Trailer magic
// invalid.", "NULL journal.", "NULL store."; above HX_CHECK_LIGHT the array
// files, the main list and every overflow record too.
void hx_disk_stash_check(const hx_disk_stash* stash, hx_check_strength strength);

// ------------------------------------------------------------ blocks

// A free index, at least hb. When none is left the block count grows by the
// growth blocks in memory; the data file grows at the next commit.
void hx_disk_stash_allocate(hx_disk_stash* stash, u64* index);
// Gives an index back; may start a new overflow list (journaled at the next
// commit). Asserts "Disk stash, attempt to make header block free." below hb.
void hx_disk_stash_free(hx_disk_stash* stash, u64 index);
// Reads block `index` as of the last commit into `buffer` (exactly B bytes,
// "Buffer incorrect size."). An index outside [hb, block count) or past the
// data file's allocation is 601 "Disk stash read out of range.".
u64 hx_disk_stash_read(hx_disk_stash* stash, iostat* s, u64 index, const hx_block* buffer);
// Sets the cache target and reads overflow lists until it is met.
u64 hx_disk_stash_set_cache_target(hx_disk_stash* stash, u64 target, iostat* s, log_object* lg);

// ------------------------------------------------------------ journal

// Sizes the journal cache for the modified overflow lists as they stand and
// n user blocks, and sets n staged slots. No allocation or free may happen
// between prepare and commit.
void hx_disk_stash_prepare(hx_disk_stash* stash, u32 n);
// The cache region of the new user header (empty when U = 0). Asserts
// "Attempt to retrieve user header journal cache not initialized." and
// "Journal cache too small.".
void hx_disk_stash_get_user_header(hx_disk_stash* stash, hx_block* region);
// Records block `index` for slot i and returns the B-byte cache region for
// its new contents. Asserts "Block index too high." (i >= n) and "Specified
// block index not in journal cache.". The index is checked at commit.
void hx_disk_stash_set_modified_block(hx_disk_stash* stash, u32 slot, u64 index, hx_block* region);
// Journals and applies the staged change (see the top). *state (required)
// says how far a failure got. Failures add "Unable to write disk stash.";
// an image longer than the journal limit fails with 602 "Disk stash journal
// too big." and a staged index outside [hb, N) or staged twice with 601,
// both before anything is written.
u64 hx_disk_stash_commit(hx_disk_stash* stash, iostat* s, log_object* lg,
                         hx_disk_stash_commit_state* state);
// Reads the journal file and rewrites its commit into the data file. Doing
// it twice leaves the same bytes as once.
u64 hx_disk_stash_apply_journal(hx_disk_stash* stash, iostat* s, log_object* lg);
u32 hx_disk_stash_get_modified_count(const hx_disk_stash* stash);
u32 hx_disk_stash_get_user_header_size(const hx_disk_stash* stash);
u64 hx_disk_stash_get_journal_cache_size(const hx_disk_stash* stash);
u64 hx_disk_stash_get_journal_cache_peak(const hx_disk_stash* stash);
// Bytes of a journal image for k journaled blocks: B·(hb + P(k) + k).
u64 hx_disk_stash_image_length(u32 block_size, u32 header_blocks, u64 blocks);

// ------------------------------------------------------------ queries and files

u32 hx_disk_stash_get_block_size(const hx_disk_stash* stash);
u64 hx_disk_stash_get_block_count(const hx_disk_stash* stash);
u32 hx_disk_stash_get_header_blocks(const hx_disk_stash* stash);
u64 hx_disk_stash_get_sequence(const hx_disk_stash* stash);
// Bytes of the data file plus the journal file.
u64 hx_disk_stash_get_size(const hx_disk_stash* stash);
// The same for closed files: a missing file counts 0, other failures 603.
u64 hx_disk_stash_get_size_by_name(const char* prefix, u64* bytes);
// True only when neither file exists (a failed check counts as present).
bool hx_disk_stash_is_absent(const char* prefix);
u64 hx_disk_stash_data_exists(const char* prefix, iostat* s, log_object* lg, bool* exists);
// Deletes both files, ignoring failures.
void hx_disk_stash_delete_files(const char* prefix);
// Renames the journal first and, only when that worked, the data file
// (602).
u64 hx_disk_stash_rename_files(const char* old_prefix, const char* new_prefix);
// Renames the open stash's files: the data file, then the journal; when the
// journal's rename fails the data file is renamed back (logged at Error).
u64 hx_disk_stash_rename(hx_disk_stash* stash, const char* new_prefix, log_object* lg);
// Asks both files to re-create a vanished path from their handles (602).
u64 hx_disk_stash_reconstruct(hx_disk_stash* stash, iostat* s);

#endif
