#include "zarnel/journal/zn_session_journal.h"

#include <cstring>
#include <limits>

#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_hash.h"
#include "zarnel/cluster/zn_cluster_cache.h"
#include "zarnel/journal/zn_journal.h"
#include "zarnel/journal/zn_master_journal.h"
#include "zarnel/settings/zn_settings.h"

namespace {

enum : u32 { ENTRY_OPEN = 0, ENTRY_CLOSED = 1 };

// A table value. Values sit unaligned after their keys, so they are copied
// in and out, never addressed in place.
struct session_entry {
  u32 state;     // ENTRY_OPEN or ENTRY_CLOSED
  u64 sequence;  // taken when the key entered the table
};

// Starting sizes: a transaction changes few BLOBs and many clusters.
constexpr u64 BLOB_TABLE_SIZE = 64;
constexpr u64 CLUSTER_TABLE_SIZE = 1024;

}  // namespace

struct zn_session_journal {
  u32 mag1;
  u64 tag_width;              // key size of the BLOB table
  zn_cluster_cache* cache;    // borrowed; asked about clusters in flight
  zn_master_journal* master;  // borrowed; lent `journal`
  zn_journal* journal;        // the master journal's, until destroy
  u64 next_sequence;          // the number the next table entry takes
  u64 open_count;             // open BLOB entries plus open cluster entries
  hash_table_t* blobs;        // tag -> session_entry
  hash_table_t* clusters;     // u32 number -> session_entry
  u32 mag2;
};

namespace {

bool find_entry(const hash_table_t* table, const void* key, session_entry* out) {
  const void* value = hash_table_lookup(table, key);
  if (value == nullptr) return false;
  std::memcpy(out, value, sizeof *out);
  return true;
}

void store_entry(hash_table_t* table, const void* key, u32 state, u64 sequence) {
  session_entry e{};
  e.state = state;
  e.sequence = sequence;
  hash_table_insert(table, key, &e);
}

void check_cluster_array(const array_t* numbers) {
  HX_ASSERT(array_get_element_size(numbers) == sizeof(u32), "Not an array of cluster numbers.");
}

u32 cluster_at(const array_t* numbers, u64 i) {
  u32 number;
  std::memcpy(&number, array_get_element(numbers, i), sizeof number);
  return number;
}

// Records the remove of a closed cluster and drops its entry.
void remove_cluster(zn_session_journal* s, u32 number) {
  zn_journal_remove_cluster(s->journal, number);
  HX_ASSERT(hash_table_remove(s->clusters, &number), "Missing cluster.");
}

// The numbers of the closed cluster entries, ascending (the cache writes
// them in that order); with `settled_only`, those the cache no longer has
// in flight. A new array the caller destroys.
array_t* closed_clusters(const zn_session_journal* s, bool settled_only) {
  array_t* numbers = array_create(sizeof(u32));
  u64 index = 0;
  hash_table_iterate_start(s->clusters, &index);
  void* value = nullptr;
  while (const void* key = hash_table_iterate_next(s->clusters, &index, &value)) {
    session_entry e;
    std::memcpy(&e, value, sizeof e);
    if (e.state != ENTRY_CLOSED) continue;
    u32 number;
    std::memcpy(&number, key, sizeof number);
    // A journal without a cache has nothing in flight.
    if (settled_only && s->cache != nullptr &&
        !zn_cluster_cache_is_cluster_settled(s->cache, number))
      continue;
    array_append(numbers, &number);
  }
  array_sort(numbers, [](const void* a, const void* b) {
    u32 x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y ? 1 : 0;
  });
  return numbers;
}

// A BLOB entry older than every cluster entry has nothing of its change
// left in flight: its remove is recorded and it leaves the table. An open
// BLOB stays whatever its age: its change is still going on (a crash now
// must list it) and its close must find it. Callers normally close a BLOB
// around its cluster work, so an open one older than every cluster is rare,
// but the cluster view's discard or a flush can empty the cluster table
// while a BLOB is still open.
void retire_blobs(zn_session_journal* s) {
  u64 lowest = std::numeric_limits<u64>::max();
  u64 index = 0;
  void* value = nullptr;
  hash_table_iterate_start(s->clusters, &index);
  while (hash_table_iterate_next(s->clusters, &index, &value) != nullptr) {
    session_entry e;
    std::memcpy(&e, value, sizeof e);
    if (e.sequence < lowest) lowest = e.sequence;
  }
  // Collected first: a removal during the walk can move an entry of a
  // linear table to a place the walk visits again.
  array_t* retired = array_create(s->tag_width);
  hash_table_iterate_start(s->blobs, &index);
  while (const void* key = hash_table_iterate_next(s->blobs, &index, &value)) {
    session_entry e;
    std::memcpy(&e, value, sizeof e);
    if (e.state == ENTRY_CLOSED && e.sequence < lowest) array_append(retired, key);
  }
  for (u64 i = 0; i < array_get_length(retired); ++i) {
    const u8* tag = static_cast<const u8*>(array_get_element(retired, i));
    zn_journal_remove_blob(s->journal, tag);
    hash_table_remove(s->blobs, tag);
  }
  array_destroy(retired);
}

void close_cluster_entry(zn_session_journal* s, u32 number) {
  session_entry e;
  HX_ASSERT(find_entry(s->clusters, &number, &e) && e.state == ENTRY_OPEN, "Cluster not open.");
  store_entry(s->clusters, &number, ENTRY_CLOSED, e.sequence);
  HX_ASSERT(s->open_count > 0, "Open count too low.");
  --s->open_count;
}

// A failed add stays in the journal's list (and may even have reached the
// file), but the tables never took it in: the caller's change does not
// start. Left alone it would be written with the next write and, once the
// call is repeated, outlive the remove of the second add, listing the key
// after every unclean stop for the rest of the journal's life. Its own
// remove cancels it at the next write's compaction.
void cancel_failed_add(zn_session_journal* s, const u8* tag, const array_t* numbers) {
  if (tag != nullptr) zn_journal_remove_blob(s->journal, tag);
  if (numbers != nullptr) zn_journal_remove_clusters(s->journal, numbers);
}

// Only between changes: with something open, the clusters it holds could
// not be written yet and the journal would be rewritten to little gain.
u64 flush_if_full(zn_session_journal* s, log_object* log) {
  if (s->open_count != 0 || !zn_journal_is_full(s->journal)) return 0;
  return zn_session_journal_flush(s, log);
}

}  // namespace

u64 zn_session_journal_create(const zn_settings* settings, log_object* log, zn_cluster_cache* cache,
                              zn_master_journal* master, zn_session_journal** out) {
  HX_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
  HX_ASSERT(settings != nullptr, "Settings are NULL.");
  zn_journal* journal = nullptr;
  if (u64 es = zn_master_journal_acquire(master, log, &journal)) return es;
  auto* s = new zn_session_journal{};
  s->mag1 = ZN_SESSION_JOURNAL_MAG1;
  s->mag2 = ZN_SESSION_JOURNAL_MAG2;
  s->tag_width = zn_settings_get_tag_width(settings);
  s->cache = cache;
  s->master = master;
  s->journal = journal;
  s->blobs =
      hash_table_create(HASH_TABLE_LINEAR, BLOB_TABLE_SIZE, s->tag_width, sizeof(session_entry));
  s->clusters =
      hash_table_create(HASH_TABLE_LINEAR, CLUSTER_TABLE_SIZE, sizeof(u32), sizeof(session_entry));
  *out = s;
  return 0;
}

void zn_session_journal_check(const zn_session_journal* s) {
  HX_ASSERT(s != nullptr, "Session journal is NULL.");
  HX_ASSERT(s->mag1 == ZN_SESSION_JOURNAL_MAG1, "Magic1.");
  HX_ASSERT(s->mag2 == ZN_SESSION_JOURNAL_MAG2, "Magic2.");
}

u64 zn_session_journal_destroy(zn_session_journal* s, log_object* log) {
  if (s == nullptr) return 0;
  zn_session_journal_check(s);
  HX_ASSERT(s->open_count == 0, "Open entries in journal.");
  // Keep: what is still live (closed entries not yet written or retired)
  // stays journaled in a parked journal, so an unclean stop lists it.
  const u64 es = zn_master_journal_release(s->master, log, s->journal, true);
  hash_table_destroy(s->blobs);
  hash_table_destroy(s->clusters);
  s->mag1 = ~ZN_SESSION_JOURNAL_MAG1;
  s->mag2 = ~ZN_SESSION_JOURNAL_MAG2;
  delete s;
  return es;
}

u64 zn_session_journal_open_blob(zn_session_journal* s, log_object* log, const u8* tag) {
  zn_session_journal_check(s);
  session_entry e;
  if (find_entry(s->blobs, tag, &e)) {
    HX_ASSERT(e.state != ENTRY_OPEN, "BLOB is already open.");
  } else if (u64 es = zn_journal_add_blob(s->journal, log, tag)) {
    cancel_failed_add(s, tag, nullptr);
    return es;
  }
  store_entry(s->blobs, tag, ENTRY_OPEN, s->next_sequence++);
  ++s->open_count;
  return 0;
}

u64 zn_session_journal_close_blob(zn_session_journal* s, log_object* log, const u8* tag) {
  zn_session_journal_check(s);
  session_entry e;
  HX_ASSERT(find_entry(s->blobs, tag, &e) && e.state == ENTRY_OPEN, "BLOB is not open.");
  store_entry(s->blobs, tag, ENTRY_CLOSED, s->next_sequence++);
  HX_ASSERT(s->open_count > 0, "Open count is too low.");
  --s->open_count;
  array_t* settled = closed_clusters(s, true);
  for (u64 i = 0; i < array_get_length(settled); ++i) remove_cluster(s, cluster_at(settled, i));
  array_destroy(settled);
  retire_blobs(s);
  if (hash_table_get_count(s->blobs) == 0 && hash_table_get_count(s->clusters) == 0)
    s->next_sequence = 0;
  return flush_if_full(s, log);
}

u64 zn_session_journal_open_clusters(zn_session_journal* s, log_object* log,
                                     const array_t* numbers) {
  zn_session_journal_check(s);
  check_cluster_array(numbers);
  const u64 n = array_get_length(numbers);
  // Every check before the write, so that a refused call journals nothing.
  for (u64 i = 0; i < n; ++i) {
    const u32 number = cluster_at(numbers, i);
    session_entry e;
    HX_ASSERT(!find_entry(s->clusters, &number, &e) || e.state != ENTRY_OPEN,
              "Cluster is already open.");
  }
  array_t* fresh = array_create(sizeof(u32));
  for (u64 i = 0; i < n; ++i) {
    const u32 number = cluster_at(numbers, i);
    if (hash_table_lookup(s->clusters, &number) == nullptr) array_append(fresh, &number);
  }
  const u64 es = array_get_length(fresh) == 0 ? 0 : zn_journal_add_clusters(s->journal, log, fresh);
  if (es != 0) cancel_failed_add(s, nullptr, fresh);
  array_destroy(fresh);
  if (es != 0) return es;
  for (u64 i = 0; i < n; ++i) {
    const u32 number = cluster_at(numbers, i);
    session_entry e;
    const bool present = find_entry(s->clusters, &number, &e);
    HX_ASSERT(!present || e.state != ENTRY_OPEN, "Cluster is already open.");
    store_entry(s->clusters, &number, ENTRY_OPEN, present ? e.sequence : s->next_sequence++);
    ++s->open_count;
  }
  return 0;
}

u64 zn_session_journal_close_cluster(zn_session_journal* s, log_object* log, u32 number) {
  zn_session_journal_check(s);
  close_cluster_entry(s, number);
  return flush_if_full(s, log);
}

u64 zn_session_journal_close_clusters(zn_session_journal* s, log_object* log,
                                      const array_t* numbers) {
  zn_session_journal_check(s);
  check_cluster_array(numbers);
  for (u64 i = 0; i < array_get_length(numbers); ++i)
    close_cluster_entry(s, cluster_at(numbers, i));
  return flush_if_full(s, log);
}

void zn_session_journal_discard_clusters(zn_session_journal* s, const array_t* numbers) {
  zn_session_journal_check(s);
  check_cluster_array(numbers);
  for (u64 i = 0; i < array_get_length(numbers); ++i) {
    const u32 number = cluster_at(numbers, i);
    session_entry e;
    if (find_entry(s->clusters, &number, &e) && e.state == ENTRY_CLOSED) remove_cluster(s, number);
  }
}

u64 zn_session_journal_flush(zn_session_journal* s, log_object* log) {
  zn_session_journal_check(s);
  array_t* closed = closed_clusters(s, false);
  // The clusters must be on disk before the journal forgets them: a cache
  // error leaves every entry in place.
  if (array_get_length(closed) != 0 && s->cache != nullptr &&
      zn_cluster_cache_is_started(s->cache)) {
    if (u64 es = zn_cluster_cache_flush_clusters(s->cache, log, closed)) {
      array_destroy(closed);
      return es;
    }
  }
  for (u64 i = 0; i < array_get_length(closed); ++i) remove_cluster(s, cluster_at(closed, i));
  array_destroy(closed);
  retire_blobs(s);
  return zn_journal_flush(s->journal, log);
}

u64 zn_session_journal_get_open_count(const zn_session_journal* s) {
  zn_session_journal_check(s);
  return s->open_count;
}

u64 zn_session_journal_get_next_sequence(const zn_session_journal* s) {
  zn_session_journal_check(s);
  return s->next_sequence;
}
