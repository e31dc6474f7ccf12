// The master journal: the journal directory of a local store ("<store
// root>journal/") and the pool of numbered journal files in it
// ("0000.dat" to "9999.dat"), each a zn_journal.
//
// At store open it takes in every file left by the previous run: a file
// with entries is a leftover slot (its BLOBs and clusters were in flight at
// an unclean stop), a corrupt file is quarantined, left in place, and makes
// the master journal incomplete (its lists then miss what that file held,
// so a full scan is needed). Once recovery has used the lists, the store
// clears the master journal. Sessions borrow a journal with acquire and give
// it back with release.
//
// Slot states (what a file of the directory is to this object):
//   free      open, no live entries; may be handed out
//   active    lent to a session journal
//   corrupt   failed recovery and was quarantined; no journal object
//   leftover  holds live entries from an earlier run
//   parked    given back with live entries; collects such entries
//
// Ownership: a journal returned by acquire stays owned by the master
// journal; the borrower uses it without this object's lock and hands it back
// with release, after which it must not touch it. The arrays the lists
// return belong to the caller (array_destroy).
//
// Thread safety: every function that reads or changes the slots holds the
// master journal's mutex ("master journal mutex", lock level 41) for its
// whole run, including the file work it does; any thread may call them.
// Destroy runs alone, after every borrowed journal was released.
//
// Errors: error stacks (0 is success). A corrupt journal file never fails
// create; any other error opening a journal file does.
#ifndef ZARNEL_JOURNAL_ZN_MASTER_JOURNAL_H
#define ZARNEL_JOURNAL_ZN_MASTER_JOURNAL_H

#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct array_t;
struct hx_quarantine;
struct log_object;
struct zn_journal;
struct zn_master_journal;
struct zn_settings;
struct zn_states;
struct zn_statistics;

inline constexpr u32 ZN_MASTER_JOURNAL_MAG1 = ZN_KIND_MASTER_JOURNAL;  // 0xD2718779
inline constexpr u32 ZN_MASTER_JOURNAL_MAG2 = 0xECB1C9D5u;
// Journal files are numbered 0 to 9999 (four digits in the name).
inline constexpr u64 ZN_MASTER_JOURNAL_FILE_LIMIT = 10000;
// The lock level of the master journal's mutex.
inline constexpr u32 ZN_MASTER_JOURNAL_LOCK_LEVEL = 41;
// The settings version a store with a master journal has at least.
inline constexpr u64 ZN_MASTER_JOURNAL_SETTINGS_VERSION = 116;

// Opens the journal directory under `store_root` (a directory text ending
// with '/'), creating it when missing (Warning "Journal directory is
// missing. Recreating...", incomplete), and takes in every journal file.
// A directory entry is a journal file only when its whole name is four
// digits and ".dat"; any other is a foreign file: logged at Warning and
// left alone. A corrupt file is quarantined once into `quarantine` (the
// file preserved and the serialised settings attached; ZN_STAT_QUARANTINE_
// DISK and ZN_STAT_DISK grow by the event's bytes; a failed quarantine is
// logged and dropped), its slot is corrupt and the object incomplete. Then
// the count state (ZN_STATES_MASTER_JOURNAL_COUNT) is held against the
// files found (fewer found than counted: incomplete; none counted: set and
// saved to `states_file`), and the settings version is raised to 116.
// Borrows settings, statistics, states and quarantine (they outlive the
// object); copies the names. On failure *out is NULL.
u64 zn_master_journal_create(log_object* log, const char* store_root, zn_settings* settings,
                             zn_statistics* statistics, zn_states* states, const char* states_file,
                             hx_quarantine* quarantine, zn_master_journal** out);
// Closes every journal with a write and frees the object; the first error
// of the closes. REQUIRES: no journal is lent out (asserts "Still
// active."). NULL does nothing.
u64 zn_master_journal_destroy(zn_master_journal* master, log_object* log);
// Guard check: "Master journal is NULL.", "Master journal mag1.", "Master
// journal mag2.".
void zn_master_journal_check(const zn_master_journal* master);

// Lends a journal: the first free slot, else a new file with the lowest
// number no slot holds (created empty, the directory synced), the count
// state raised to the slot count and saved ("Error setting master journal
// count." on failure, the new file closed). With every number in use the
// acquire fails with code 10009 and "Every journal file number is in use."
// (*out NULL).
u64 zn_master_journal_acquire(zn_master_journal* master, log_object* log, zn_journal** out);
// Takes back a lent journal. Empty, or `keep` false: the slot is free.
// With live entries and `keep`: the slot is parked when no other slot is;
// else the live entries the parked journal lacks are added to it (the
// tags in one write, the cluster numbers in one more) and this journal is
// cleared, and the slot is free. A `keep` false frees the slot as it is:
// the borrower says its entries need no recovery. When that move fails,
// nothing is lost: the journal keeps its entries and its slot is parked
// too (two parked slots; both list their entries after an unclean stop);
// the error is returned. REQUIRES: `journal` came from acquire and is
// still lent (asserts "Unknown journal.", "Journal is not currently
// active.").
u64 zn_master_journal_release(zn_master_journal* master, log_object* log, zn_journal* journal,
                              bool keep);

// The BLOB tags the leftover slots hold (an earlier run's): a new array of
// tag-width elements, sorted by bytes, each tag once.
array_t* zn_master_journal_get_blob_tags(zn_master_journal* master);
// The cluster numbers of the leftover slots: a new array of u32, ascending,
// each once; a 0 at the start is left out.
array_t* zn_master_journal_get_cluster_numbers(zn_master_journal* master);
// A journal file was corrupt or missing, or the directory was: the lists
// are not complete.
bool zn_master_journal_is_incomplete(zn_master_journal* master);
// No slot is leftover.
bool zn_master_journal_is_empty(zn_master_journal* master);
// After recovery used the lists: rewrites corrupt files empty (each taken
// in again, the directory synced), empties the leftover journals, saves
// the count state and clears the incomplete flag. The first error stops it
// and is returned; the flag stays set then.
u64 zn_master_journal_clear(zn_master_journal* master, log_object* log);
// The bytes of every journal file whose slot is not corrupt.
u64 zn_master_journal_get_size(zn_master_journal* master);
u64 zn_master_journal_get_slot_count(zn_master_journal* master);
// The path of journal file `number`: the directory and "%04lu.dat". Above
// 9999 asserts "Number too high.". The caller destroys the rope.
rope* zn_master_journal_file_name(zn_master_journal* master, u64 number);

// For tests: acquire refuses past `limit` file numbers (at most
// ZN_MASTER_JOURNAL_FILE_LIMIT), so the refusal is reached with few files.
void zn_master_journal_set_file_limit(zn_master_journal* master, u64 limit);

#endif
