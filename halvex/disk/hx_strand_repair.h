// The strand system repair: rebuilds a strand system's index (hx_strand.h)
// from its data heap, whose initial data lists are the strands' first
// segments. A new index is built at "<name>_index_rec", the heap's own
// repair (hx_disk_heap_repair.h) hands every chain it finds to the
// caller's strand callback, which says whether it starts a strand and what
// its key and user data are; those are inserted into the rebuilt index. A
// report then tells, key by key, how the rebuilt index differs from the
// previous one, and finalise installs the rebuilt index under the index's
// name.
//
// The repair runs on an open system (hx_strand.h), typically one whose
// open refused its index (211) or found none, or whose heap answered 311:
// from start to finalise the rebuilt index is the system's live index,
// filled while the scan runs, and the index live before (if any) stays
// reachable as the previous index; iterators walk the rebuilt elements,
// then the previous ones. Every change to the system's index happens under
// its exclusive lock; start and finalise advance its generation, so strands
// and iterators made before fail with 371. While the heap is scanned it is
// readable, not writable: reads go on, changes answer 351.
//
// Crash behaviour. Start zeroes the heap's header (the heap repair's own
// first write), so a repair stopped while scanning leaves a heap the system
// opens as 311 "data damaged"; once the heap is repaired the rebuilt
// index's files remain at "_index_rec", and the system refuses its index
// with 211 until a repair runs again. Finalise renames the rebuilt index's
// data file, then its journal, then syncs the directory: a crash between
// leaves an "_index_rec" file, so the index stays refused rather than
// pairing a new data file with an old journal. A failed repair deletes the
// rebuilt index's files; the previous index is kept as it was. A repair
// that found "_index_rec" files left by an earlier one never removes them
// without its own in their place, crash or failure: the earlier scan may
// have freed what the refused index names.
//
// Two heads linked to one later data list (left by a crash inside a head
// rewrite): the repair keeps the head the previous index names when that
// index was readable, else the one at the lower address; the other's
// element leaves the rebuilt index, only its own data list is freed (never
// the shared tail), and a Warning names it as not recovered.
//
// Errors: the strand system's codes (hx_strand.h); heap errors renumbered
// as the system does. Thread safety: step may run on many threads at once;
// every other call of the repair runs alone; the system stays usable by
// other threads throughout. The callback runs on stepping threads,
// possibly several at once, without the system's lock.
//
// Lock order: the repair's mutex, then the system's; the repair's mutex is
// never held while scanning.
#ifndef HALVEX_DISK_HX_STRAND_REPAIR_H
#define HALVEX_DISK_HX_STRAND_REPAIR_H

#include <vector>

#include "halvex/disk/hx_strand.h"
#include "halvex/foundation/hx_types.h"

struct hx_strand_repair;
struct iostat;
struct log_object;

// The caller's decision on one chain: `bytes`/`length` its first data list
// (valid during the call only), `address` its heap address, `linked`
// whether further data lists follow. *keep comes in false; a kept chain
// needs *key of the system's key width and *user_data of its user data
// length (asserted "Callback returned incorrect key size." / "...user data
// size."). A chain not kept is dropped and its blocks freed. An error ends
// the repair. May run on several threads at once.
typedef u64 (*hx_strand_repair_callback)(void* context, bool* keep, std::vector<u8>* key,
                                         std::vector<u8>* user_data, const u8* bytes, u32 length,
                                         u64 address, bool linked, log_object* lg);

struct hx_strand_repair_params {
  const char* data_affinity;                   // for the rebuilt index's files (may be NULL)
  const char* journal_affinity;                // (may be NULL)
  u32 node_size, key_width, user_data_length;  // the rebuilt index's
  u32 leaf_cache, internal_cache;              // as bplustree_open
  hx_strand_repair_callback callback;          // asserted "NULL callback."
  void* context;
  u64 line_limit;       // keys the report logs one by one
  iostat* index_stats;  // for the rebuilt index (may be NULL)
  iostat* heap_stats;   // for the heap repair (may be NULL)
};

// A repair of `sys` (not owned: it outlives the repair); copies what it
// needs of `params` and touches no file.
hx_strand_repair* hx_strand_repair_create(hx_strand_system* sys,
                                          const hx_strand_repair_params& params, log_object* lg);
void hx_strand_repair_check(const hx_strand_repair* r);
// Creates the rebuilt index (made under "_index_rec_new" and renamed over
// any old "_index_rec" files, so a crash never leaves the system without
// the refusal those files stand for), then, under the system's exclusive
// lock, starts the heap repair and makes
// the rebuilt index live. A failure is logged at Error and returned, the
// repair finished (state 6) with nothing of the rebuilt index left (an
// empty one where a leftover stood, so the index stays refused) and the
// system as it was (211 when the system is already being repaired).
// REQUIRES (asserted): created, or finished and finalised.
u64 hx_strand_repair_start(hx_strand_repair* r, bool io_errors_allowed, log_object* lg);
// One step of `batch` blocks (scanning) or elements (reporting). True when
// the repair is finished (successfully or not: finalise tells); *wait:
// other callers hold the work, call again later. With a log, the report
// runs under the progress report "Reporting <description> repair", whose
// termination request ends it with 251.
bool hx_strand_repair_step(hx_strand_repair* r, u32 batch, log_object* lg, bool* wait);
// The heap repair's bytes scanned and left.
void hx_strand_repair_progress(hx_strand_repair* r, u64* scanned, u64* remaining);
// Installs the rebuilt index as the system's index (no error so far), or
// drops it and makes the previous index live again (an error: returned).
// A repair finalised before it finished is 251 and leaves the heap's header
// zeroed (311 at the next open) until a repair runs to its end.
// REQUIRES (asserted): no step running.
u64 hx_strand_repair_finalise(hx_strand_repair* r, log_object* lg);
// REQUIRES (asserted): not started, or finalised.
void hx_strand_repair_destroy(hx_strand_repair* r);

// The report's counts, for callers and tests.
struct hx_strand_repair_counts {
  u64 previous_keys, rebuilt_keys, missing, added;
  bool previous_complete;  // the previous index was walked to its end
};
void hx_strand_repair_get_counts(const hx_strand_repair* r, hx_strand_repair_counts* out);

#endif
