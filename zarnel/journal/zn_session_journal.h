// The session journal: what one local transaction has open of BLOBs and
// clusters, kept findable after a crash. It borrows one journal file from
// the master journal (zn_master_journal.h) and records an add entry there,
// durably, before a BLOB or a cluster is first changed, and a remove entry
// once the change no longer needs checking after a crash.
//
//   zn_session_journal* s = nullptr;
//   es = zn_session_journal_create(settings, log, cache, master, &s);
//   es = zn_session_journal_open_blob(s, log, tag);        // before the BLOB changes
//   es = zn_session_journal_open_clusters(s, log, numbers);
//   ... change them ...
//   es = zn_session_journal_close_clusters(s, log, numbers);
//   es = zn_session_journal_close_blob(s, log, tag);
//   es = zn_session_journal_destroy(s, log);              // what is still live stays journaled
//
// Entries. Each BLOB (by tag, the store's tag width) and each cluster (by
// number) is open or closed and carries a sequence number taken when it
// entered the table. A closed entry leaves the table only by a remove:
//   - a closed cluster, once the cluster cache has it settled (at a BLOB's
//     close), once the cache wrote it (flush) or once the cluster view says
//     it wrote it (discard);
//   - a BLOB, by the retire pass: when its sequence number is below every
//     cluster entry's, the clusters it changed are gone from the table, so
//     nothing of it needs checking any more. An open BLOB is never retired:
//     a crash in the middle of its change still lists it, and its close
//     finds it.
// When both tables empty, sequence numbers start again at 0. Removes are
// written with the next write of the journal (an add, a flush, or the
// master journal's close).
//
// Full journal. After a close, when nothing is open and the journal file
// has reached JournalFileSize_, the session journal flushes: the cluster
// cache writes the closed clusters, their entries and those of the BLOBs
// retired with them are removed, and the journal is rewritten compacted.
//
// Errors: error stacks (0 is success) from the journal's writes and the
// cluster cache; after a failed add nothing changed in the tables, so the
// call may be repeated. Misuse asserts: "BLOB is already open.", "BLOB is
// not open.", "Cluster is already open.", "Cluster not open.", "Open count
// is too low.", "Open count too low.", "Not an array of cluster numbers.",
// "Open entries in journal." (destroy), "Missing cluster." (a table that
// lost an entry it listed).
//
// Ownership and threads: the object belongs to one transaction and is
// called from its thread only; it takes no lock. It borrows the settings,
// the cluster cache and the master journal, which outlive it; the journal
// it borrows from the master journal goes back at destroy. The master
// journal's mutex is taken inside create and destroy.
#ifndef ZARNEL_JOURNAL_ZN_SESSION_JOURNAL_H
#define ZARNEL_JOURNAL_ZN_SESSION_JOURNAL_H

#include "halvex/foundation/hx_types.h"

struct array_t;
struct log_object;
struct zn_cluster_cache;
struct zn_master_journal;
struct zn_session_journal;
struct zn_settings;

inline constexpr u32 ZN_SESSION_JOURNAL_MAG1 = 0xE2266861;
inline constexpr u32 ZN_SESSION_JOURNAL_MAG2 = 0xD7ACC4B7;

// A session journal over a journal acquired from `master` (its error is
// returned, *out NULL). The tag width comes from `settings`. `cache` may
// be NULL: then no cluster is in flight and a flush writes nothing back.
u64 zn_session_journal_create(const zn_settings* settings, log_object* log, zn_cluster_cache* cache,
                              zn_master_journal* master, zn_session_journal** out);
// Releases the journal to the master journal with keep set, so the live
// entries stay journaled (parked, or moved into the parked journal), then
// frees the object even when the release failed; the release's error.
// REQUIRES: nothing open ("Open entries in journal."). NULL does nothing.
u64 zn_session_journal_destroy(zn_session_journal* journal, log_object* log);
// Guard check: "Session journal is NULL.", "Magic1.", "Magic2.".
void zn_session_journal_check(const zn_session_journal* journal);

// Records the BLOB `tag` (tag-width bytes) open: a new one is journaled
// durably before returning; a closed one is reopened without a write.
// REQUIRES: not open ("BLOB is already open.").
u64 zn_session_journal_open_blob(zn_session_journal* journal, log_object* log, const u8* tag);
// Records the BLOB closed, drops the closed clusters the cache has settled,
// retires the BLOBs no cluster entry is older than, then flushes when full.
// REQUIRES: open ("BLOB is not open.").
u64 zn_session_journal_close_blob(zn_session_journal* journal, log_object* log, const u8* tag);

// Records clusters (an array of u32 numbers) open for change: the numbers
// not yet in the table are journaled in one durable write before
// returning. REQUIRES: none of them open ("Cluster is already open.").
u64 zn_session_journal_open_clusters(zn_session_journal* journal, log_object* log,
                                     const array_t* numbers);
// Records one cluster closed: its change is done, waiting to be written.
// Flushes when full. REQUIRES: open ("Cluster not open.").
u64 zn_session_journal_close_cluster(zn_session_journal* journal, log_object* log, u32 number);
// The same for each number of an array of u32 ("Not an array of cluster
// numbers." for another element size), flushing when full once at the end.
u64 zn_session_journal_close_clusters(zn_session_journal* journal, log_object* log,
                                      const array_t* numbers);
// Drops the closed clusters among the numbers once the view wrote them
// (their removes wait for the next write); open or unknown numbers are
// ignored.
void zn_session_journal_discard_clusters(zn_session_journal* journal, const array_t* numbers);

// Has a started cluster cache write the closed clusters, removes them,
// retires the BLOBs no cluster entry is older than and writes the journal
// when it has pending entries. A cache error is returned before anything
// is removed.
u64 zn_session_journal_flush(zn_session_journal* journal, log_object* log);

// For tests and diagnostics: open BLOB entries plus open cluster entries,
// and the sequence number the next new entry takes.
u64 zn_session_journal_get_open_count(const zn_session_journal* journal);
u64 zn_session_journal_get_next_sequence(const zn_session_journal* journal);

#endif
