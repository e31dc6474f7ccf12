// Retrieve jobs: every read of stored BLOB data in the local store is a
// list of these. A job asks either for the blocklet of one cluster whose
// hash begins with an 8-byte key, written into given memory, or for given
// memory to be filled with a pattern. The retrieve queue groups a batch by
// cluster (job order, run length) and hands each group to
// zn_retrieve_blocklets_fetch, which fills the index of each job as it
// finds the blocklet and reads the group through the cluster view with one
// read request per job.
//
// A job is a plain value; it owns neither its destination, its parsed
// blocklet nor its quarantine. Thread safety: none; the jobs of one group
// are touched only by the thread that fetches it.
#ifndef ZARNEL_STORE_ZN_RETRIEVE_BLOCKLET_H
#define ZARNEL_STORE_ZN_RETRIEVE_BLOCKLET_H

#include "halvex/foundation/hx_types.h"

struct zn_blocklet_quarantine;
struct zn_cluster_blocklet_request;
struct zn_parsed_blocklet;

// The index of a job whose blocklet the fetch has not found yet.
inline constexpr u32 ZN_RETRIEVE_INDEX_UNKNOWN = 0xFFFFFFFF;

struct zn_retrieve_job {
  u32 cluster;                         // cluster holding the blocklet; 0 for a pattern job
  u32 pattern;                         // pattern value of a pattern job, else 0
  u64 partial_hash;                    // first 8 hash bytes, little-endian (the cluster's key)
  u32 index;                           // table index once found, else ZN_RETRIEVE_INDEX_UNKNOWN
  void* destination;                   // where the bytes go; may be set after init
  u64 length;                          // bytes to deliver
  zn_parsed_blocklet* parsed;          // NULL, or receives the blocklet's stored attributes
  zn_blocklet_quarantine* quarantine;  // NULL, or where suspect blocklets are recorded
};

// Fills every field, index ZN_RETRIEVE_INDEX_UNKNOWN. A job with cluster 0
// and pattern 0 fills zeros. REQUIRES: not both cluster and pattern
// non-zero ("Blocklet must either be real data or a pattern, but not
// both.").
void zn_retrieve_job_init(zn_retrieve_job* job, zn_parsed_blocklet* parsed, void* destination,
                          u64 partial_hash, u32 cluster, u32 pattern, u64 length,
                          zn_blocklet_quarantine* quarantine);

// The job order, for qsort: cluster, then index, then partial hash, each
// ascending; so a batch not yet fetched (every index unknown) goes by
// (cluster, partial hash) and a fetched group by table index. A total
// order even over a group half found. Returns -1, 0 or 1.
int zn_retrieve_job_compare(const void* a, const void* b);
// Sorts `count` jobs into the job order. A batch not yet fetched goes by
// (cluster, partial hash); a fetched group by table index.
void zn_retrieve_job_sort(zn_retrieve_job* jobs, u64 count);
// How many jobs from `start` on share jobs[start].cluster: 0 when start >=
// count, else at least 1.
u64 zn_retrieve_job_run_length(const zn_retrieve_job* jobs, u64 count, u64 start);

// A read request for the cluster view: the job's destination, length and
// index; the three outputs (delivered compressed, flags, stored length)
// cleared.
void zn_retrieve_job_to_read_request(zn_cluster_blocklet_request* request,
                                     const zn_retrieve_job* job);

// Pattern 0 zero-fills; otherwise the pattern's four bytes, lowest first,
// repeat over `length`, a last partial repetition taking the leading
// bytes. `destination` may be NULL only when length is 0.
void zn_retrieve_fill_pattern(void* destination, u64 length, u32 pattern);

#endif
