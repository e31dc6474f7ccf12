// The disk heap: one file of fixed-size blocks holding variable-length byte
// strings ("data lists"), each a chain of block spans whose first span
// carries the length and MD5 of the whole string. Free space is kept in free
// lists, themselves stored in spans and chained from the header.
//
// File format (every integer big-endian, written byte by byte):
//   header, 124 bytes at 0: magic 0xa6c7526f, version (2; any accepted),
//     block size B, growth blocks, file end, first data list, current free
//     list, allocated blocks, initial and subsequent data lists, stored data
//     bytes, slack bytes, free lists, second magic 0x30eff921, 16 zero
//     bytes, MD5 of bytes 0..107.
//   block k starts at 124 + k × B; a span of N blocks is N consecutive
//     blocks: a 28-byte span header (markers, next span, span number,
//     data bytes, N), in a data list's first span a 44-byte data-list
//     header (kind, B, spans, length, linked address, MD5, kind trailer),
//     then one disk-block record per block (marker, data, trailer).
//   a free-list span (span number 0xFFFFFFFF) holds exactly
//     N × (B − 8) − 28 bytes: entry count, N, next list, entries
//     {u64 address, u32 blocks}, MD5 of what precedes it, zeros.
//
// Errors: error stacks (hx_error.h), 0 for success, with the codes below.
// Nothing read from the file is trusted: a damaged file answers 121 (the
// heap's own structures), 122 (a data list), 133 (block size) or 161 (the
// caller's address holds no such thing), 132 for a read failure, never an
// assertion, an overread, a loop or an allocation the file cannot justify.
// Failures of the file layer are recoded: no space 181, no memory 182,
// anything else the operation's code (132 read, 142 write, 151 open).
//
// Crash behaviour (no journal): a data list's later spans are written
// before its first span, which is written last, so a data list is readable
// only once complete. After the process is killed, every data list whose
// store returned reads back. Only hx_disk_heap_flush makes anything durable,
// with one exception: an incremental store syncs the file once before it
// links the new list, so a link that survives a power cut never reaches
// blocks the reopened free lists still hold. A power cut keeps what the
// last flush covered, or open answers 121 (a torn header or file length)
// and a repair must run. A data list never
// reads back with other bytes (MD5). Frees made after the current free list
// was last written leak until a repair. An overwrite is in place and not
// atomic: a torn first span reads as 122. Two small writes in place between
// syncs count on the device writing an aligned 512-byte sector whole: the
// header (one sector at 0; torn, open answers 121) and an incremental
// store's link (the 8 bytes at span + 44, 8-aligned and so inside one
// sector when the block size is a multiple of 8; torn, the linking list
// reads as 122). A block size of 4 mod 8 lets the link cross a sector.
//
// Thread safety: the heap takes no lock for its own state. Operations that
// change it (create, open, flush, close, stores, overwrites, deletes,
// verification) need the caller's exclusion; reads of data lists may run on
// many threads at once. The statistics counters are atomic.
//
// Logging: operations that may log take a trailing log (NULL drops the
// lines, the default): a run left out of every list and a corrected file
// length at Warning, a failed close at Information, a failed roll-back of
// an array store at Error, a partial region scan at Information and Notice.
//
// Ownership: hx_disk_heap_new makes the object, hx_disk_heap_close frees it.
// Writers share one scratch buffer kept by the heap, as large as the
// largest span written so far (freed with the heap).
// Bytes returned by reads are the caller's, freed with delete[].
#ifndef HALVEX_DISK_HX_DISK_HEAP_H
#define HALVEX_DISK_HX_DISK_HEAP_H

#include <atomic>
#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"

// Error codes of every disk-heap operation.
enum : u32 {
  DH_CORRUPT_HEAP = 121,  // header, free lists, sizes that disagree, file missing at open
  DH_CORRUPT_DATA = 122,  // a data list's span, headers, records or MD5
  DH_READ_ERROR = 132,    // read failure, or the file is not open
  DH_BLOCK_SIZE = 133,    // the stored block size is not the expected one
  DH_EXISTS = 141,        // create refused: the file exists
  DH_WRITE_ERROR = 142,   // write, flush, sync or close failure
  DH_OPEN_ERROR = 151,    // open failure
  DH_BAD_ADDRESS = 161,   // the caller's address holds nothing the operation needs
  DH_CANCELLED = 171,     // a termination request ended a verification or a repair
  DH_NO_SPACE = 181,      // no space left on the device
  DH_NO_MEMORY = 182,     // out of memory
};

inline constexpr u32 DH_HEADER_SIZE = 124;
inline constexpr u32 DH_SPAN_HEADER_SIZE = 28;
inline constexpr u32 DH_DATA_LIST_HEADER_END = 72;  // span header + data-list header
inline constexpr u32 DH_MIN_BLOCK_SIZE = 84;
inline constexpr u32 DH_MAG1 = 0xa6c7526f;
inline constexpr u32 DH_MAG2 = 0x30eff921;
inline constexpr u32 DH_FREE_LIST_SPAN = 0xFFFFFFFF;  // span number of a free-list span

// Number of statistics counters (hx_disk_heap_counter_name gives each name).
inline constexpr u32 DH_COUNTERS = 21;
inline constexpr u32 DH_BUCKETS = 8;
inline constexpr u32 DH_DISTRIBUTION_THRESHOLD = 10;  // blocks

enum dh_counter : u32 {
  DHC_HEADER_WRITE_REQUESTS = 0,
  DHC_HEADER_WRITES = 1,
  DHC_HEADER_READS = 2,
  DHC_FLUSHES = 3,
  DHC_ARRAY_GAP_BYTES = 4,
  DHC_ARRAY_STORES = 5,
  DHC_READS = 6,
  DHC_READ_BYTES = 7,
  DHC_WRITES = 8,
  DHC_WRITE_BYTES = 9,
  DHC_FREE_LIST_READS = 10,
  DHC_FREE_LIST_WRITES = 11,
  DHC_ALLOC_REQUESTS = 12,
  DHC_ALLOC_BLOCKS_WANTED = 13,
  DHC_ALLOC_BLOCKS_GRANTED = 14,
  DHC_ALLOC_FULL = 15,
  DHC_LISTS_RECORDED = 16,
  DHC_LIST_BLOCKS = 17,
  DHC_LIST_SPANS = 18,
  DHC_MIN_SPANS = 19,
  DHC_MAX_SPANS = 20,
};

// Counters of one heap; read beside its users without a lock, each value
// on its own (a set printed while the heap works may mix moments).
struct dh_stats {
  std::atomic<u64> counter[DH_COUNTERS];
  std::atomic<u32> bucket[DH_BUCKETS];  // stored data lists of ≥ 10 blocks by span count
};

const char* hx_disk_heap_counter_name(u32 index);
u64 hx_disk_heap_counter(const dh_stats* s, u32 index);

// One free run: `blocks` blocks from `address`.
struct dh_run {
  u64 address;
  u32 blocks;
};

// A free list in memory: the head of the chain is the heap's current list.
struct dh_free_list {
  u64 address = 0;              // of the span holding it; 0 while it has none
  u32 blocks = 0;               // N of that span
  u32 capacity = 0;             // (N × (B − 8) − 60) / 12
  u64 next = 0;                 // next list of the chain, 0 at the end
  std::vector<dh_run> entries;  // ascending, never overlapping nor touching
};

// One span as read or about to be written. `data` holds the span's data
// bytes (its records' data, concatenated).
struct dh_span {
  u64 address = 0;
  u64 next = 0;
  u32 number = 0;  // 1 first span of a data list, 2.. later spans, 0xFFFFFFFF free list
  u32 blocks = 0;
  bool has_list_header = false;
  bool initial = true;  // with the list header: kind
  u32 list_spans = 0;   // header fields, written and not trusted on reading
  u32 list_length = 0;
  u64 linked = 0;
  u8 md5[16] = {};
  std::vector<u8> data;
};

struct disk_heap;
struct log_object;

// Modes of block and span I/O: which code a damaged record gets.
enum dh_mode : u32 { DH_MODE_HEADER = 0, DH_MODE_DATA = 1, DH_MODE_FREE_LIST = 2 };

// ------------------------------------------------------------ geometry

// Data bytes a span of `blocks` blocks holds, with or without the list header.
u64 hx_disk_heap_span_capacity(u32 block_size, bool list_header, u32 blocks);
// Blocks a span needs for `length` data bytes.
u32 hx_disk_heap_blocks_needed(u32 block_size, bool list_header, u64 length);
// Entries a free list in a span of `blocks` blocks can hold (0 for 0 blocks).
u32 hx_disk_heap_free_list_capacity(u32 block_size, u32 blocks);
// The smallest span of free-list capacity 2 or more: free-list spans and
// growth are raised to it so every list can take a run.
u32 hx_disk_heap_min_free_list_blocks(u32 block_size);

// ------------------------------------------------------------ object

// An unavailable heap for `path`; touches no file. growth 0 keeps the
// file's value (default 10 MiB of blocks at create); free_list_blocks 0
// means 100. Both are raised to what a free list needs (see above).
// REQUIRES: block_size ≥ 84 and a multiple of 4.
disk_heap* hx_disk_heap_new(const char* description, u32 block_size, u32 growth_blocks,
                            u32 free_list_blocks, const char* path);
// Creates the heap file (141 when it exists) with its first free list,
// synced with its directory, and leaves it closed. *file_end: its length.
u64 hx_disk_heap_create(const char* path, u32 block_size, u32 growth_blocks, u32 free_list_blocks,
                        u64* file_end);
// Unavailable → readable (header read) → writable (free list loaded).
// Failures: 121 (missing file, bad header, size mismatch, bad free list;
// readable with default fields, so verification can still run), 133 (block
// size; unavailable), 151, 132.
u64 hx_disk_heap_open(disk_heap* h);
bool hx_disk_heap_is_readable(const disk_heap* h);
bool hx_disk_heap_is_writable(const disk_heap* h);
// Makes what was written durable: the current free list (with the flag),
// then flush and sync of the file. A file whose path vanished while open is
// re-created there instead. REQUIRES: writable.
u64 hx_disk_heap_flush(disk_heap* h, bool write_free_list);
// Writes header and current free list when writable, closes the file;
// the heap becomes unavailable. The first error is returned.
u64 hx_disk_heap_close_file(disk_heap* h);
// Closes (an error is logged at Information and dropped) and frees the
// object.
void hx_disk_heap_close(disk_heap* h, log_object* lg = nullptr);
u64 hx_disk_heap_get_file_size(const disk_heap* h);
bool hx_disk_heap_missing(const char* path);
const dh_stats* hx_disk_heap_stats(const disk_heap* h);

// Header fields, for callers and the accounting of tests.
struct dh_header_fields {
  u32 version, block_size, growth_blocks;
  u64 file_end, first_data_list, current_free_list, allocated_blocks, initial_lists,
      subsequent_lists, stored_bytes, slack_bytes, free_lists;
};
dh_header_fields hx_disk_heap_header(const disk_heap* h);
u32 hx_disk_heap_free_list_span_blocks(const disk_heap* h);
u32 hx_disk_heap_effective_growth(const disk_heap* h);
// Blocks left out of every list (a run freed when no free list could be
// started); they come back only through a repair.
u64 hx_disk_heap_leaked_blocks(const disk_heap* h);
const dh_free_list* hx_disk_heap_current_free_list(const disk_heap* h);

// ------------------------------------------------------------ block and span I/O

// Registers the caller's buffer as a copy of [address, address + length):
// reads whose start it holds take their front from it, writes that overlap
// it update it. It holds what the file had (a short read is allowed). The
// caller keeps the memory until hx_disk_heap_buffer_remove, which gives its
// hits and bytes served (optional) and is 50003 for a buffer not
// registered. Both may run beside readers; not beside writers.
u64 hx_disk_heap_buffer_add(disk_heap* h, u64 address, u64 length, u8* buffer);
u64 hx_disk_heap_buffer_remove(disk_heap* h, const u8* buffer, u64* hits, u64* served);

u64 hx_disk_heap_write_header(disk_heap* h);
// Reads one span at `address`; `client`: the address came from the caller
// (a bad one is 161). REQUIRES: mode 1 or 2.
u64 hx_disk_heap_read_span(disk_heap* h, dh_span* out, u64 address, bool client, dh_mode mode);
// Writes span's used bytes with one write. REQUIRES: span.blocks ≥ 1 and
// the data fits them.
u64 hx_disk_heap_write_span(disk_heap* h, const dh_span& span, dh_mode mode);

// ------------------------------------------------------------ free lists

// Inserts a run (merging with touching entries). A run that finds no room
// leaves *inserted false; an overlap is 121 and changes nothing.
u64 hx_disk_heap_free_list_insert(dh_free_list* list, u32 block_size, u64 address, u32 blocks,
                                  bool* inserted);
// Index of the entry for a request: an exact fit, else (largest) the first
// largest, else the first. REQUIRES: entries not empty.
u32 hx_disk_heap_free_list_pick(const dh_free_list& list, u32 blocks, bool largest);
// Grants 1..blocks consecutive blocks, loading the next list or growing the
// file when the current list is empty. REQUIRES: writable.
u64 hx_disk_heap_allocate(disk_heap* h, bool write, u32 blocks, bool largest, u64* address,
                          u32* granted);
// Returns a run to the free lists (not written: see the crash promises).
// When the current list is full and no new list can be started, the run
// stays out of every list (Warning) until a repair.
u64 hx_disk_heap_free_run(disk_heap* h, u64 address, u32 blocks, log_object* lg = nullptr);
// Reads the free list at `address`. A list whose own or next address is
// not a span address (121) is still handed back in *out with the error;
// after any other failure *out is unchanged.
u64 hx_disk_heap_read_free_list(disk_heap* h, dh_free_list* out, u64 address);
u64 hx_disk_heap_write_free_list(disk_heap* h, const dh_free_list& list);

// ------------------------------------------------------------ data lists

// Stores an initial data list linked to `linked` (0 or a data list). A
// failure leaves no readable list behind.
u64 hx_disk_heap_store(disk_heap* h, const u8* bytes, u32 length, u64 linked, u64* address);
// Stores strings[0..c) as one chain of linked data lists s0 -> s1 -> ...,
// s0 initial; (*addresses)[i] is string i's list. The blocks are granted
// before any list is written; blocks left over go back. On a failure no
// address is valid to the caller and no initial list is left readable (a
// list whose store failed at the header write frees itself); subsequent
// lists stored before the failure stay allocated until a repair frees
// them. REQUIRES: writable, strings not empty.
struct dh_bytes {
  const u8* data;
  u32 length;
};
u64 hx_disk_heap_store_array(disk_heap* h, const std::vector<dh_bytes>& strings,
                             std::vector<u64>* addresses, log_object* lg = nullptr);
// Stores a subsequent data list and links it from the one at *address,
// which must have no link yet (161); *address becomes the new list's. The
// file is synced between the store and the link (142 if that fails, the
// new list then unlinked, allocated until a repair); the link itself is
// durable at the next flush.
u64 hx_disk_heap_store_incremental(disk_heap* h, u64* address, const u8* bytes, u32 length);
// Rewrites the data list at `address` in place; its first span must be
// filled (161 "Too little data during overwrite" otherwise, nothing
// written). Not atomic.
u64 hx_disk_heap_overwrite(disk_heap* h, u64 address, const u8* bytes, u32 length, bool keep_link,
                           log_object* lg = nullptr);
// Reads a data list; *linked (optional) its linked address. Needs an open
// file (132).
u64 hx_disk_heap_read(disk_heap* h, u64 address, std::vector<u8>* out, u64* linked);
u64 hx_disk_heap_read_first(disk_heap* h, std::vector<u8>* out);
// The reader behind every read; `spans` (optional) receives each span read.
u64 hx_disk_heap_read_data_list(disk_heap* h, u64 address, bool client, std::vector<u8>* out,
                                u64* linked, std::vector<dh_span>* spans);
u64 hx_disk_heap_delete(disk_heap* h, u64 address, log_object* lg = nullptr);
// Deletes an initial data list and every data list linked from it.
u64 hx_disk_heap_delete_incremental(disk_heap* h, u64 address, bool* initial_deleted,
                                    log_object* lg = nullptr);

// ------------------------------------------------------------ verification

// Success when `address` holds the first span of a data list of either kind.
u64 hx_disk_heap_verify_is_start(disk_heap* h, u64 address);
// Corrects the recorded file end to the file's length (Warning; the
// header is not rewritten) and walks the free-list chain, which must hold
// as many lists as the header counts (a loop stops there with 121). With
// io_errors_as_corruption a read failure (132) is reported as 121, for an
// owner that repairs what it cannot read. With a log, the walk is a
// progress report whose termination request ends it with 171.
// REQUIRES: writable.
u64 hx_disk_heap_verify(disk_heap* h, bool io_errors_as_corruption = false,
                        log_object* lg = nullptr);
// Appends to *out the addresses of first spans of initial data lists in
// `blocks` blocks from `start` (block-aligned), as a scan for a repair
// sees them. A read failure is 132. With `partial`, a short read scans
// what was read (Information), and a failed read scans the region again
// block by block (Notice), skipping the blocks that cannot be read;
// without it a short read is 132 too.
u64 hx_disk_heap_scan(disk_heap* h, u64 start, u64 blocks, std::vector<u64>* out,
                      bool partial = false, log_object* lg = nullptr);
// Appends every free list of the chain as text (a chain longer or
// shorter than the header counts is 121). REQUIRES: writable.
u64 hx_disk_heap_dump_free_lists(disk_heap* h, std::string* out);
// The header fields, the free lists and the statistics block as text.
u64 hx_disk_heap_dump(disk_heap* h, std::string* out);
std::string hx_disk_heap_statistics_text(const disk_heap* h);

#endif
