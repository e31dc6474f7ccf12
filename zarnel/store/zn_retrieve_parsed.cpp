/*
 * Reads a stored BLOB back as parsed blocklets, in two steps that may be mixed: describing
 * blocklets (hashes, lengths, clusters) and fetching their data into the caller's buffer. An open
 * builds the object from a session handle or a local session; describing then moves hash_position,
 * while reads turn parsed blocklets into jobs for the pool's retrieve queue, starting at
 * data_position. The two cursors are independent, but a read expects the first parsed blocklet it
 * is given to be the one at data_position. Errors from operations on an opened object go through
 * fail(), which ends its useful life: after that it can only be checked or destroyed.
 */
#include "zarnel/store/zn_retrieve_parsed.h"

#include "halvex/datapath/hx_compressible_bitmap.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_array.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_blocklet.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/cluster/zn_cluster.h"
#include "zarnel/cluster/zn_cluster_blocklets.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/view/zn_cluster_view.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_blocklet_quarantine.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklet.h"
#include "zarnel/store/zn_retrieve_blocklets.h"
#include "zarnel/store/zn_retrieve_queue.h"

// State of one open retrieve. The BLOB, tag, scratch element and quarantine belong to the object
// and go in destroy; the session, transaction and queue are borrowed and must outlive it. The
// scratch element is shared by describing and reading, so its contents last only until the next
// blocklet is fetched into it.
struct zn_retrieve_parsed {
  u32 mag1;                            // ZN_RETRIEVE_PARSED_MAG1
  zn_session_handle* session;          // not owned; NULL when opened on a local session
  zn_transaction* transaction;         // the local transaction, not owned
  bool nested;                         // runs inside its caller's operation
  hx_compress_set compression;         // of the synchronous reads
  bool report_patterns;                // describe patterns as patterns
  u64 hash_width;                      // of the pool's HashFunction
  u32 compression_function;            // the pool's CompressionFunction
  zn_retrieve_queue* queue;            // the pool's, not owned
  zn_blocklet_quarantine* quarantine;  // owned
  zn_blob_tag* tag;                    // owned
  zn_blob* blob;                       // owned, unlocked
  zn_blob_blocklet* scratch;           // owned: one element of the BLOB's list
  u64 data_position;                   // next blocklet a read fetches
  u64 hash_position;                   // next blocklet a describe gives
  bool error;                          // an operation has failed
  u32 mag2;                            // ZN_RETRIEVE_PARSED_MAG2
};

namespace {

// Closing line of the corruption errors built here, added after the message that gives the
// details.
constexpr const char* kMissing = "BLOB or blocklet data is missing or corrupt.";
constexpr u32 kAnalysisPool = 1;
// Check-out flags of the view: the header (and its table) is enough to
// find an entry.
constexpr u32 kHeaderOnly = 0;
// Compression functions that never compress: none and Null.
constexpr u32 kCompressionNone = 0;
constexpr u32 kCompressionNull = 6;

// Frees an error nobody can act on; 0 is no error.
void drop(u64 es) {
  if (es != 0) es_free(es);
}

// Builds the error code that fail() looks for when it decides whether to mark the BLOB. The site
// string tells apart the places that raise it.
u64 corrupt(const char* site) {
  return es_create(ZN_ERROR_CORRUPTION, "Internal reference #%s.", site);
}

// Gate of the public operations. Destroy uses the plain check instead, so an object that has
// failed can still be released.
void require_live(const zn_retrieve_parsed* r) {
  zn_retrieve_parsed_check(r);
  HX_ASSERT(!r->error, "Attempt to continue on error.");
}

// Elements are reached through untyped pointers and cast, so a wrong element size would make every
// later access read the wrong memory.
void require_parsed_array(const array_t* a) {
  HX_ASSERT(array_get_element_size(a) == sizeof(zn_parsed_blocklet), "Array is wrong type.");
}

// Runs on every error before it goes back: a corruption marks the BLOB so
// readers choosing among copies pass this one over; the object is then
// finished with.
u64 fail(zn_retrieve_parsed* r, u64 es, log_object* log) {
  // Success passes through untouched, which lets callers wrap a result in fail() without testing
  // it first.
  if (es == 0) return 0;
  if (es_code_or_zero(es) == ZN_ERROR_CORRUPTION) {
    // Failing to set the mark must not hide the corruption that led to it, so that second error is
    // dropped and the first one is returned.
    drop(zn_retrieve_set_blob_flag(r->blob, log, ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true));
  }
  // From here on require_live asserts, so the caller's next step has to be destroy.
  r->error = true;
  char hex[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_to_hex(r->tag, hex);
  es_add(es, "Error retrieving BLOB %s.", hex);
  return es;
}

// A parsed blocklet's share of a read's limit.
u64 fetched_length(const zn_parsed_blocklet& p) {
  // A compressed blocklet takes up its compressed size in the buffer: with length 1000 and
  // compressed_length 300 it uses 300 bytes of the limit.
  return (p.flags & ZN_BLOCKLET_COMPRESSED) ? p.compressed_length : p.length;
}

// One job per parsed blocklet that fits under `limit`, in order, each
// writing its destination into its parsed blocklet; *made says how many.
// The pattern comes from the BLOB's own list: a blocklet described with
// report patterns off carries none, and would otherwise read as zeros.
u64 make_jobs(zn_retrieve_parsed* r, u8* base, u64 limit, array_t* parsed, array_t* jobs,
              log_object* log, u64* made) {
  require_parsed_array(parsed);
  HX_ASSERT(array_get_element_size(jobs) == sizeof(zn_retrieve_job),
            "Improper array element size.");
  const u64 n = array_get_length(parsed);
  // Room for the longest possible run is reserved once, before the loop appends.
  array_set_minimum_capacity(jobs, n);
  u64 total = 0;
  // The count lives in *made itself, so it is right both when the loop runs out and when it
  // breaks, and it also serves as the offset from data_position.
  for (*made = 0; *made < n; ++*made) {
    auto* p = static_cast<zn_parsed_blocklet*>(array_get_element(parsed, *made));
    const u64 length = fetched_length(*p);
    // Comparing with what is left avoids overflow in total + length, and total never passes limit,
    // so the subtraction cannot wrap. With limit 100 and lengths 40, 50 and 30, the first two land
    // at offsets 0 and 40; 30 is more than the remaining 10, so *made ends as 2. Not fitting is no
    // error, even for the first blocklet.
    if (length > limit - total) break;
    u32 pattern = p->pattern;
    // Cluster 0 stands for a blocklet with no cluster to read from, so its content has to come
    // from the pattern. The lookup holds only if parsed[0] is the BLOB's blocklet at
    // data_position.
    if (p->cluster == 0) {
      if (u64 es = zn_blob_get_blocklet(r->blob, r->data_position + *made, log, r->scratch))
        return es;
      pattern = zn_blob_blocklet_get_pattern(r->scratch);
    }
    zn_retrieve_job job;
    zn_retrieve_job_init(&job, p, base + total, zn_parsed_blocklet_get_partial_hash(p), p->cluster,
                         pattern, length, r->quarantine);
    // The caller finds each blocklet's bytes through this pointer into its own buffer;
    // destinations are packed with no gaps.
    p->data = base + total;
    array_append(jobs, &job);
    total += length;
  }
  return 0;
}

// What a cluster's table entry says of a blocklet a reader is about to
// hand on: whether it is stored incompressible and how much input it
// stood for. Code 6 when the result does not hold together.
u64 apply_entry(const zn_retrieve_parsed* r, const zn_cluster_blocklet_entry& e,
                zn_parsed_blocklet* p) {
  // In a pool that does not compress, an uncompressed entry says nothing about the data, so the
  // incompressible flag is considered only when a real compression function is set.
  const bool compressing =
      r->compression_function != kCompressionNone && r->compression_function != kCompressionNull;
  if (compressing &&
      !(e.flags & (ZN_BLOCKLET_FLAG_COMPRESSED | ZN_BLOCKLET_FLAG_SKIPPED_COMPRESSION)))
    p->flags |= ZN_BLOCKLET_INCOMPRESSIBLE;
  // These two fields replace what describe() filled in. The entry is the authority on input
  // length, and the validation below checks the combination.
  p->compressed_length = 0;
  p->input_length = e.data_length;
  if (u64 es = zn_parsed_blocklet_validate(p)) {
    // The validation error is swapped for a corruption error, since stored data disagrees with
    // itself; only that code makes fail() mark the BLOB.
    es_free(es);
    u64 out = corrupt("A3F0C7D1");
    es_add(out, "Cluster entry contradicts the BLOB's blocklet.");
    es_add(out, "%s", kMissing);
    return out;
  }
  return 0;
}

// Describes the BLOB's blocklet at `position` with `hash` (full width).
u64 describe(zn_retrieve_parsed* r, u64 position, const u8* hash, zn_parsed_blocklet* p,
             log_object* log) {
  // The caller must already have fetched the blocklet at this position into the scratch element;
  // only the unfiltered length is looked up by position here.
  const zn_blob_blocklet* b = r->scratch;
  u64 unfiltered = 0;
  if (u64 es = zn_blob_get_unfiltered_length(r->blob, position, log, &unfiltered)) return es;
  const bool meta = zn_blob_blocklet_test_flag(b, ZN_BLOB_BLOCKLET_FLAG_METADATA);
  const bool pattern = zn_blob_blocklet_test_flag(b, ZN_BLOB_BLOCKLET_FLAG_PATTERN);
  const u64 length = zn_blob_blocklet_get_data_length(b);
  // Metadata also passes zero for the two input lengths below, where ordinary data passes its
  // length and its unfiltered length.
  u32 flags = meta ? u32{ZN_BLOCKLET_META_DATA} : 0u;
  if (zn_blob_blocklet_test_flag(b, ZN_BLOB_BLOCKLET_FLAG_HOLE_FILLER))
    flags |= ZN_RETRIEVE_PARSED_HOLE_FILLER;
  u32 pattern_value = 0;
  // With report patterns off, the blocklet goes out as ordinary data with pattern value 0. Its
  // cluster number is still passed on, and that is how make_jobs later knows to fetch the real
  // pattern from the BLOB.
  if (pattern && r->report_patterns) {
    flags |= ZN_BLOCKLET_PATTERN;
    pattern_value = zn_blob_blocklet_get_pattern(b);
  }
  // The data pointer stays null until a read assigns a destination.
  u64 es = zn_parsed_blocklet_initialise(
      p, nullptr, length, 0, meta ? 0 : length, meta ? 0 : unfiltered, flags,
      zn_blob_blocklet_get_cluster_number(b), pattern_value, hash, r->hash_width);
  if (es == 0) return 0;
  // The BLOB's own list contradicts itself: a stored fault, not a caller's.
  es_free(es);
  es = corrupt("5D2B9E40");
  es_add(es, "Blocklet %lu of the BLOB cannot be described.", position);
  es_add(es, "%s", kMissing);
  return es;
}

// Used when the BLOB's own list carries full hashes, so no cluster has to be opened. The caller
// has already clamped count to the blocklets left.
u64 describe_full_hash(zn_retrieve_parsed* r, u64 count, array_t* parsed, log_object* log) {
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  for (u64 i = 0; i < count; i++) {
    const u64 position = r->hash_position;
    if (u64 es = zn_blob_get_blocklet(r->blob, position, log, r->scratch)) return es;
    zn_blob_blocklet_get_hash(r->scratch, hash, r->hash_width);
    zn_parsed_blocklet p;
    if (u64 es = describe(r, position, hash, &p, log)) return es;
    array_append(parsed, &p);
    // The cursor moves only after the append, so on an error it rests on the blocklet that failed
    // and the array holds those before it.
    r->hash_position++;
  }
  return 0;
}

// Without full hashes in the list the cluster's table has them: one
// check-out per run of blocklets in one cluster.
u64 describe_from_clusters(zn_retrieve_parsed* r, u64 count, array_t* parsed, log_object* log) {
  zn_cluster_view* view = zn_transaction_get_cluster_view(r->transaction);
  // The end is fixed up front because hash_position itself is the loop variable; count must
  // already fit in the BLOB.
  const u64 end = r->hash_position + count;
  zn_cluster* cluster = nullptr;
  u32 held = 0;
  u64 es = 0;
  while (es == 0 && r->hash_position < end) {
    const u64 position = r->hash_position;
    es = zn_blob_get_blocklet(r->blob, position, log, r->scratch);
    if (es != 0) break;
    const u32 number = zn_blob_blocklet_get_cluster_number(r->scratch);
    // Neighbours in the same cluster reuse the one already out. For clusters 5, 5, 7, 5 this makes
    // three check-outs: 5, then 7, then 5 again.
    if (cluster == nullptr || number != held) {
      if (cluster != nullptr) es = zn_cluster_view_check_in(view, cluster, 0);
      // Cleared even if the check-in failed, so the check-in after the loop cannot hand the same
      // cluster back twice.
      cluster = nullptr;
      if (es != 0) break;
      // A pattern's full hash is in no cluster. The BLOB is sound, it just
      // cannot be described this way, so this is no corruption to mark.
      if (zn_blob_blocklet_test_flag(r->scratch, ZN_BLOB_BLOCKLET_FLAG_PATTERN)) {
        es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #1B7E40C9.");
        es_add(es, "Pattern blocklets require the full hash.");
        break;
      }
      es = zn_cluster_view_check_out(view, log, number, kHeaderOnly, &cluster);
      if (es != 0) break;
      // Recorded only after a successful check-out, so held always matches the cluster in hand.
      held = number;
    }
    const u64 key = zn_blob_blocklet_get_partial_hash(r->scratch);
    // The BLOB's list has only the partial hash here, so the entry is searched by that key; a
    // negative index means the cluster lacks it.
    const i64 at = zn_cluster_find_blocklet_key(cluster, key);
    if (at < 0) {
      es = corrupt("8E24A6F3");
      es_add(es, "Cluster %u does not contain blocklet with partial hash %lx.", number, key);
      es_add(es, "%s", kMissing);
      break;
    }
    zn_cluster_blocklet_entry entry;
    zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &entry);
    zn_parsed_blocklet p;
    // The full hash comes from the cluster's entry. describe() must run before apply_entry, which
    // overwrites lengths that describe() sets.
    es = describe(r, position, entry.hash.bytes, &p, log);
    if (es == 0) es = apply_entry(r, entry, &p);
    if (es != 0) break;
    array_append(parsed, &p);
    r->hash_position++;
  }
  // Every way out of the loop passes here, so a cluster still checked out goes back on errors too.
  // The merge keeps a check-in failure from being lost.
  if (cluster != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
  return es;
}

// The job array of a synchronous read, freed however the read ends.
struct OwnedJobs {
  explicit OwnedJobs(u64 capacity)
      : a(array_create_with_capacity(sizeof(zn_retrieve_job), capacity)) {}
  ~OwnedJobs() { array_destroy(a); }
  // A copy would destroy the same array a second time.
  OwnedJobs(const OwnedJobs&) = delete;
  OwnedJobs& operator=(const OwnedJobs&) = delete;
  array_t* a;
};

// Asserts rather than returning an error: asking for more blocklets than remain is a caller's
// mistake, not a stored fault.
void require_enough(const zn_retrieve_parsed* r, u64 count) {
  HX_ASSERT(r->data_position + count <= zn_blob_get_blocklet_count(r->blob),
            "Not enough blocklets in BLOB.");
}

// Adds jobs to the queue the way the object was opened: through its
// session handle, or on the local transaction of a local session.
u64 add_jobs(zn_retrieve_parsed* r, hx_compress_set set, zn_retrieve_job* jobs, u64 n) {
  if (r->session == nullptr)
    return zn_retrieve_queue_add_local(r->queue, r->transaction, set, jobs, n);
  return zn_retrieve_queue_add(r->queue, r->session, set, jobs, n);
}

// Adds the jobs and waits for them at once, returning the outcome of the wait.
u64 run_jobs(zn_retrieve_parsed* r, hx_compress_set set, array_t* jobs) {
  const u64 n = array_get_length(jobs);
  // With nothing added there is no job number to wait for.
  if (n == 0) return 0;
  return zn_retrieve_queue_wait(
      r->queue, add_jobs(r, set, static_cast<zn_retrieve_job*>(array_get_data(jobs)), n));
}

}  // namespace

// ------------------------------------------------------------------ create, destroy

u64 zn_retrieve_parsed_create(zn_session_handle* session, bool nested, const u8* tag,
                              u64 tag_length, hx_compress_set compression, bool report_patterns,
                              zn_retrieve_parsed** out, log_object* log) {
  *out = nullptr;
  zn_zarnel* pool = nullptr;
  // The pool type is checked before an operation is started, so the refusal below has nothing to
  // undo.
  if (u64 es = zn_session_handle_get_local_zarnel(session, &pool)) return es;
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  if (zn_settings_get_integer(settings, ZN_SETTING_PoolType_) == kAnalysisPool) {
    u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #C41D7A08.");
    es_add(es, "%s is unsupported on an analysis Zarnel.", "Retrieve");
    return es;
  }
  if (!nested) {
    // Shared write, as a retrieve stream: a retrieve that finds damage
    // marks the BLOB.
    if (u64 es = zn_session_handle_start_operation(session, log, ZN_ACCESS_SHARED_WRITE,
                                                   ZN_OPERATION_NONE, ZN_ACCESS_WAIT))
      return es;
    // A nested retrieve runs inside an operation already begun by its caller, so it neither starts
    // one nor adds to this count.
    zn_statistics_add(zn_zarnel_get_statistics(pool), log, ZN_STAT_OP_RETRIEVE_BLOB_COUNT, 1);
  }
  // The object is zeroed next, so each owned pointer is null until it is filled. Destroy tests
  // each one and can therefore take down a half-built object.
  auto* r = static_cast<zn_retrieve_parsed*>(mb_allocate(sizeof(zn_retrieve_parsed)));
  *r = zn_retrieve_parsed{};
  r->mag1 = ZN_RETRIEVE_PARSED_MAG1;
  r->mag2 = ZN_RETRIEVE_PARSED_MAG2;
  r->nested = nested;
  r->compression = compression;
  r->report_patterns = report_patterns;
  r->tag = zn_blob_tag_create(tag, tag_length);
  zn_zarnel* found = nullptr;
  u64 es = zn_retrieve_find_blob(session, r->tag, ZN_BLOB_LOCK_READ, log, &r->blob, &found);
  if (es == 0) {
    // The read lock is needed only for the lookup; the BLOB object is kept, unlocked, for the life
    // of the retrieve.
    zn_blob_unlock(r->blob);
    // Set only once the BLOB is found. From here destroy would finish the operation, which is why
    // the error path below clears it again.
    r->session = session;
    r->hash_width = sg_width_of(zn_settings_get_hash_function(settings));
    r->compression_function =
        static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_CompressionFunction));
    r->scratch = zn_blob_blocklet_create(zn_blob_get_hash_width(r->blob));
    es = zn_session_handle_get_retrieve_queue(session, &r->queue);
  }
  if (es == 0) {
    zn_transaction* transaction = nullptr;
    es = zn_session_handle_get_local_transaction(session, &transaction);
    r->transaction = transaction;
    if (es == 0) es = zn_blocklet_quarantine_create(transaction, r->blob, log, &r->quarantine);
  }
  // Failures of the steps above meet here, so the cleanup and the end of the operation are written
  // once.
  if (es != 0) {
    r->session = nullptr;  // the operation is finished here, not by destroy
    zn_retrieve_parsed_destroy(r);
    if (!nested) es = es_merge(es, zn_session_handle_finish_operation(session));
    return es;
  }
  *out = r;
  return 0;
}

u64 zn_retrieve_parsed_open(zn_session_handle* session, const u8* tag, u64 tag_length,
                            hx_compress_set compression, bool report_patterns,
                            zn_retrieve_parsed** out, log_object* log) {
  // Not nested: this open starts an operation on the session, and destroy finishes it.
  return zn_retrieve_parsed_create(session, false, tag, tag_length, compression, report_patterns,
                                   out, log);
}

u64 zn_retrieve_parsed_open_nested(zn_session_handle* session, const u8* tag, u64 tag_length,
                                   hx_compress_set compression, bool report_patterns,
                                   zn_retrieve_parsed** out, log_object* log) {
  // Nested: the caller must already have an operation running and stays responsible for finishing
  // it.
  return zn_retrieve_parsed_create(session, true, tag, tag_length, compression, report_patterns,
                                   out, log);
}

u64 zn_retrieve_parsed_open_local(zn::session_port* local, const u8* tag, u64 tag_length,
                                  hx_compress_set compression, bool report_patterns,
                                  zn_retrieve_parsed** out, log_object* log) {
  *out = nullptr;
  zn_transaction* transaction = zn_local_session_get_transaction(local);
  // The transaction serves as the test for a local session; without one there is nothing to run
  // the reads on.
  if (transaction == nullptr)
    return es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #E07B3C52.\nNot a local session.");
  zn_zarnel* pool = zn_transaction_get_zarnel(transaction);
  const zn_settings* settings = zn_zarnel_get_settings(pool);
  if (zn_settings_get_integer(settings, ZN_SETTING_PoolType_) == kAnalysisPool) {
    u64 es = es_create(ZN_ERROR_NOT_SUPPORTED, "Internal reference #C41D7A09.");
    es_add(es, "%s is unsupported on an analysis Zarnel.", "Retrieve");
    return es;
  }
  auto* r = static_cast<zn_retrieve_parsed*>(mb_allocate(sizeof(zn_retrieve_parsed)));
  *r = zn_retrieve_parsed{};
  r->mag1 = ZN_RETRIEVE_PARSED_MAG1;
  r->mag2 = ZN_RETRIEVE_PARSED_MAG2;
  // There is no session handle here, so no operation is started and destroy has none to finish.
  // The null session also steers add_jobs to the local transaction.
  r->nested = true;
  r->compression = compression;
  r->report_patterns = report_patterns;
  r->transaction = transaction;
  r->tag = zn_blob_tag_create(tag, tag_length);
  u64 es = zn_local_session_find_blob(local, tag, ZN_BLOB_LOCK_READ, log, &r->blob, nullptr);
  if (es == 0) {
    zn_blob_unlock(r->blob);
    r->hash_width = sg_width_of(zn_settings_get_hash_function(settings));
    r->compression_function =
        static_cast<u32>(zn_settings_get_integer(settings, ZN_SETTING_CompressionFunction));
    r->scratch = zn_blob_blocklet_create(zn_blob_get_hash_width(r->blob));
    // Taken from the pool directly, as there is no session handle to ask.
    r->queue = zn_zarnel_get_retrieve_queue(pool);
    es = zn_blocklet_quarantine_create(transaction, r->blob, log, &r->quarantine);
  }
  // Destroy copes with whichever parts were not reached, and the error goes back unchanged.
  if (es != 0) {
    zn_retrieve_parsed_destroy(r);
    return es;
  }
  *out = r;
  return 0;
}

void zn_retrieve_parsed_check(const zn_retrieve_parsed* r) {
  // Null is tested first because the next two lines read through the pointer. The marks at both
  // ends of the struct catch a wrong pointer, an object already destroyed, or an overwrite at
  // either end.
  HX_ASSERT(r != nullptr, "Retrieve parsed is NULL.");
  HX_ASSERT(r->mag1 == ZN_RETRIEVE_PARSED_MAG1, "Retrieve parsed MAG1.");
  HX_ASSERT(r->mag2 == ZN_RETRIEVE_PARSED_MAG2, "Retrieve parsed MAG2.");
}

void zn_retrieve_parsed_destroy(zn_retrieve_parsed* r) {
  // Null is accepted, so callers may destroy unconditionally.
  if (r == nullptr) return;
  zn_retrieve_parsed_check(r);
  // Inverted before anything is released, so a call made with this object during or after teardown
  // fails the check.
  r->mag1 = ~ZN_RETRIEVE_PARSED_MAG1;
  // The report frees the quarantine and logs what it could not keep.
  if (r->quarantine != nullptr) zn_blocklet_quarantine_report_low_references(r->quarantine);
  if (r->scratch != nullptr) zn_blob_blocklet_destroy(r->scratch);
  // The quarantine was created from this BLOB, so it is released first.
  if (r->blob != nullptr) zn_blob_destroy(r->blob);
  if (r->tag != nullptr) zn_blob_tag_destroy(r->tag);
  // The operation ends only after what was opened under it is gone. Destroy returns nothing, so a
  // failure to finish is dropped.
  if (r->session != nullptr && !r->nested) drop(zn_session_handle_finish_operation(r->session));
  r->mag2 = ~ZN_RETRIEVE_PARSED_MAG2;
  mb_free(r);
}

// ------------------------------------------------------------------ the BLOB

u64 zn_retrieve_parsed_get_blocklet_count(zn_retrieve_parsed* r) {
  require_live(r);
  return zn_blob_get_blocklet_count(r->blob);
}

u64 zn_retrieve_parsed_get_length(zn_retrieve_parsed* r) {
  require_live(r);
  return zn_blob_get_length(r->blob);
}

// The bytes belong to the object's own tag and are gone after destroy.
const u8* zn_retrieve_parsed_get_tag(zn_retrieve_parsed* r) {
  require_live(r);
  return zn_blob_tag_get_bytes(r->tag);
}

u32 zn_retrieve_parsed_get_blob_flags(zn_retrieve_parsed* r) {
  require_live(r);
  return zn_blob_get_flags(r->blob);
}

bool zn_retrieve_parsed_test_blob_flag(zn_retrieve_parsed* r, u32 flag) {
  require_live(r);
  return zn_blob_test_flag(r->blob, flag);
}

u64 zn_retrieve_parsed_set_blob_flag(zn_retrieve_parsed* r, log_object* log, u32 flag, bool value) {
  require_live(r);
  // A failed flag change counts like any other failure and leaves the object unusable.
  return fail(r, zn_retrieve_set_blob_flag(r->blob, log, flag, value), log);
}

u64 zn_retrieve_parsed_find_meta_data(zn_retrieve_parsed* r, log_object* log, u64 index, u64* first,
                                      u64* count) {
  require_live(r);
  return fail(r, zn_blob_find_meta_data_blocklets(r->blob, index, log, first, count), log);
}

// ------------------------------------------------------------------ cursors

u64 zn_retrieve_parsed_get_data_position(zn_retrieve_parsed* r) {
  require_live(r);
  return r->data_position;
}

// A position at or past the end is accepted: has_more then answers false. Moving this cursor
// leaves hash_position where it was.
void zn_retrieve_parsed_set_data_position(zn_retrieve_parsed* r, u64 position) {
  require_live(r);
  r->data_position = position;
}

u64 zn_retrieve_parsed_get_hash_position(zn_retrieve_parsed* r) {
  require_live(r);
  return r->hash_position;
}

void zn_retrieve_parsed_set_hash_position(zn_retrieve_parsed* r, u64 position) {
  require_live(r);
  r->hash_position = position;
}

// Follows the data cursor only; blocklets may still be undescribed when this turns false, and the
// other way round.
bool zn_retrieve_parsed_has_more(zn_retrieve_parsed* r) {
  require_live(r);
  return r->data_position < zn_blob_get_blocklet_count(r->blob);
}

// ------------------------------------------------------------------ describing

u64 zn_retrieve_parsed_get_blocklets(zn_retrieve_parsed* r, u64 count, array_t* parsed,
                                     log_object* log) {
  require_live(r);
  require_parsed_array(parsed);
  // Results replace whatever the array held, so it is empty when nothing is left to describe.
  array_clear(parsed);
  const u64 total = zn_blob_get_blocklet_count(r->blob);
  // Guards the subtraction against a cursor set past the end. With 10 blocklets, hash_position 8
  // and count 5, left is 2 and two are described; at position 12, left is 0.
  const u64 left = r->hash_position < total ? total - r->hash_position : 0;
  if (count > left) count = left;
  HX_ASSERT(r->session == nullptr ||
                zn_session_handle_get_type(r->session) == ZN_SESSION_HANDLE_TYPE_LOCAL,
            "Invalid handle type.");
  if (count == 0) return 0;
  // The list's own hashes are used when it has full ones; otherwise each hash is looked up in its
  // cluster's table, which cannot serve patterns.
  const u64 es = zn_blob_test_flag(r->blob, ZN_BLOB_FLAG_FULL_HASH)
                     ? describe_full_hash(r, count, parsed, log)
                     : describe_from_clusters(r, count, parsed, log);
  return fail(r, es, log);
}

// ------------------------------------------------------------------ reading

u64 zn_retrieve_parsed_read(zn_retrieve_parsed* r, u8* base, u64 limit, array_t* parsed, u64* count,
                            log_object* log) {
  require_live(r);
  *count = 0;
  // The whole array must fit in what remains of the BLOB, even if the limit lets only part of it
  // be read.
  require_enough(r, array_get_length(parsed));
  OwnedJobs jobs(array_get_length(parsed));
  u64 made = 0;
  u64 es = make_jobs(r, base, limit, parsed, jobs.a, log, &made);
  if (es == 0) es = run_jobs(r, r->compression, jobs.a);
  if (es != 0) return fail(r, es, log);
  // The cursor moves by what was fetched, not by the array's length, and only after the jobs
  // succeed. If made is 2 of 5, the next read must be given the parsed blocklets from the third
  // on.
  r->data_position += made;
  *count = made;
  return 0;
}

u64 zn_retrieve_parsed_issue(zn_retrieve_parsed* r, u8* base, u64 limit, array_t* parsed,
                             hx_compress_set compression, array_t* jobs,
                             zn_retrieve_parsed_ticket* ticket, log_object* log) {
  // Takes ownership of the job array: it is destroyed here on an error or when there is nothing to
  // do, and otherwise passes to the ticket until wait frees it. data_position is not moved here or
  // in wait, so a caller issuing several reads has to set it between them.
  require_live(r);
  *ticket = zn_retrieve_parsed_ticket{0, nullptr};
  u64 made = 0;
  if (u64 es = make_jobs(r, base, limit, parsed, jobs, log, &made)) {
    array_destroy(jobs);
    return fail(r, es, log);
  }
  // An empty array or a first blocklet over the limit gives success with job number 0. Such a
  // ticket must not be passed to wait, which asserts on it.
  if (made == 0) {
    array_destroy(jobs);
    return 0;
  }
  // make_jobs appends, so this holds only if the caller's job array came in empty.
  HX_ASSERT(array_get_length(jobs) == made, "Bad array size.");
  ticket->job_number =
      add_jobs(r, compression, static_cast<zn_retrieve_job*>(array_get_data(jobs)), made);
  ticket->jobs = jobs;
  return 0;
}

u64 zn_retrieve_parsed_wait(zn_retrieve_parsed* r, zn_retrieve_parsed_ticket* ticket,
                            log_object* log, u64* count) {
  require_live(r);
  // Also catches a second wait on one ticket, since the ticket is cleared below.
  HX_ASSERT(ticket->job_number != 0, "Invalid job number.");
  const u64 es = zn_retrieve_queue_wait(r->queue, ticket->job_number);
  *count = es == 0 ? array_get_length(ticket->jobs) : 0;
  array_destroy(ticket->jobs);
  *ticket = zn_retrieve_parsed_ticket{0, nullptr};
  return fail(r, es, log);
}

u64 zn_retrieve_parsed_read_selected(zn_retrieve_parsed* r, u8* base, u64 limit, array_t* parsed,
                                     u64 count, const bitmap* mask, log_object* log) {
  require_live(r);
  require_parsed_array(parsed);
  // A null mask selects all count blocklets.
  if (mask != nullptr) HX_ASSERT(mask->count == count, "Bitmap mask is wrong length.");
  require_enough(r, count);
  HX_ASSERT(array_get_length(parsed) >= count,
            "Passed parsed blocklet list does not match BLOB list.");
  // Only then can the parsed blocklets be checked against the cluster tables by full hash before
  // the read; in other cases they are used as the caller passed them.
  const bool by_full_hash = zn_blob_test_flag(r->blob, ZN_BLOB_FLAG_FULL_HASH) &&
                            (r->session == nullptr || zn_session_handle_get_type(r->session) ==
                                                          ZN_SESSION_HANDLE_TYPE_LOCAL);
  zn_cluster_view* view = by_full_hash ? zn_transaction_get_cluster_view(r->transaction) : nullptr;
  OwnedJobs owned(count);
  array_t* jobs = owned.a;
  zn_cluster* cluster = nullptr;
  u32 held = 0;
  u64 total = 0;
  u64 es = 0;
  for (u64 i = 0; es == 0 && i < count; i++) {
    // A blocklet left out takes no room in the buffer. With bits 0 and 2 set and a first length of
    // 40, blocklet 2 lands at offset 40.
    if (mask != nullptr && !bitmap_test_bit(mask, i)) continue;
    es = zn_blob_get_blocklet(r->blob, r->data_position + i, log, r->scratch);
    if (es != 0) break;
    auto* p = static_cast<zn_parsed_blocklet*>(array_get_element(parsed, i));
    const u32 pattern = zn_blob_blocklet_get_pattern(r->scratch);
    // Patterns have no entry in a cluster, so the lookup would wrongly report them missing.
    if (by_full_hash && !zn_blob_blocklet_test_flag(r->scratch, ZN_BLOB_BLOCKLET_FLAG_PATTERN)) {
      const u32 number = zn_blob_blocklet_get_cluster_number(r->scratch);
      if (cluster == nullptr || number != held) {
        if (cluster != nullptr) es = zn_cluster_view_check_in(view, cluster, 0);
        // Cleared whether or not the check-in worked, so the one after the loop does not repeat
        // it.
        cluster = nullptr;
        if (es == 0) es = zn_cluster_view_check_out(view, log, number, kHeaderOnly, &cluster);
        if (es != 0) break;
        held = number;
      }
      const i64 at = zn_cluster_find_blocklet(cluster, p->hash.bytes);
      if (at < 0) {
        char hex[2 * ZN_BLOCKLET_HASH_MAX_WIDTH + 1];
        zn_blob_tag_bytes_to_hex(p->hash.bytes, p->hash.width, hex);
        es = corrupt("F06B2D85");
        es_add(es, "Cluster %u does not contain blocklet: '%s'.", number, hex);
        es_add(es, "%s", kMissing);
        break;
      }
      zn_cluster_blocklet_entry entry;
      zn_cluster_get_blocklet_entry(cluster, static_cast<u32>(at), &entry);
      // Must come before the length is taken below, because it changes fields that fetched_length
      // may read.
      es = apply_entry(r, entry, p);
      if (es != 0) break;
    }
    // Ties the caller's entry i to the BLOB's blocklet at data_position + i; a list from another
    // position would otherwise fetch the wrong data.
    HX_ASSERT(
        zn_parsed_blocklet_get_partial_hash(p) == zn_blob_blocklet_get_partial_hash(r->scratch),
        "Passed parsed blocklet list does not match BLOB list.");
    const u64 length = fetched_length(*p);
    if (length > limit - total) break;
    zn_retrieve_job job;
    zn_retrieve_job_init(&job, p, base + total, zn_parsed_blocklet_get_partial_hash(p), p->cluster,
                         pattern, length, r->quarantine);
    p->data = base + total;
    array_append(jobs, &job);
    total += length;
  }
  // The last cluster goes back before the jobs run, and on the error paths as well. A failed
  // check-in stops the jobs from being added.
  if (cluster != nullptr) es = es_merge(es, zn_cluster_view_check_in(view, cluster, 0));
  if (es == 0) es = run_jobs(r, r->compression, jobs);
  if (es != 0) return fail(r, es, log);
  r->data_position += count;
  return 0;
}
