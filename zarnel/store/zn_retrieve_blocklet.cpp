#include "zarnel/store/zn_retrieve_blocklet.h"

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_header.h"

void zn_retrieve_job_init(zn_retrieve_job* job, zn_parsed_blocklet* parsed, void* destination,
                          u64 partial_hash, u32 cluster, u32 pattern, u64 length,
                          zn_blocklet_quarantine* quarantine) {
  HX_ASSERT(cluster == 0 || pattern == 0,
            "Blocklet must either be real data or a pattern, but not both.");
  job->cluster = cluster;
  job->pattern = pattern;
  job->partial_hash = partial_hash;
  job->index = ZN_RETRIEVE_INDEX_UNKNOWN;
  job->destination = destination;
  job->length = length;
  job->parsed = parsed;
  job->quarantine = quarantine;
}

namespace {

template <class T>
int order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

// Index before partial hash: a group not yet fetched has every index
// unknown (equal), so it goes by partial hash; a fetched group has distinct
// indexes, so it goes in table order. A group half found (a read stopped
// at a missing blocklet) still gets a total order, found ones first, where
// deciding by the first argument's index alone would not be one.
int zn_retrieve_job_compare(const void* pa, const void* pb) {
  const auto* a = static_cast<const zn_retrieve_job*>(pa);
  const auto* b = static_cast<const zn_retrieve_job*>(pb);
  if (int c = order(a->cluster, b->cluster)) return c;
  if (int c = order(a->index, b->index)) return c;
  return order(a->partial_hash, b->partial_hash);
}

void zn_retrieve_job_sort(zn_retrieve_job* jobs, u64 count) {
  if (count < 2) return;
  std::sort(jobs, jobs + count, [](const zn_retrieve_job& a, const zn_retrieve_job& b) {
    return zn_retrieve_job_compare(&a, &b) < 0;
  });
}

u64 zn_retrieve_job_run_length(const zn_retrieve_job* jobs, u64 count, u64 start) {
  if (start >= count) return 0;
  u64 end = start + 1;
  while (end < count && jobs[end].cluster == jobs[start].cluster) end++;
  return end - start;
}

void zn_retrieve_job_to_read_request(zn_cluster_blocklet_request* request,
                                     const zn_retrieve_job* job) {
  request->buffer = static_cast<u8*>(job->destination);
  request->buffer_size = job->length;
  request->index = job->index;
  request->returned_compressed = false;
  request->flags = 0;
  request->length = 0;
}

void zn_retrieve_fill_pattern(void* destination, u64 length, u32 pattern) {
  if (length == 0) return;
  auto* out = static_cast<u8*>(destination);
  if (pattern == 0) {
    std::memset(out, 0, length);
    return;
  }
  const u8 bytes[4] = {static_cast<u8>(pattern), static_cast<u8>(pattern >> 8),
                       static_cast<u8>(pattern >> 16), static_cast<u8>(pattern >> 24)};
  const u64 head = std::min<u64>(length, 4);
  std::memcpy(out, bytes, head);
  // Doubling copies: each pass repeats everything written so far, so the
  // whole length takes log2(length / 4) copies whatever the pattern.
  for (u64 done = head; done < length;) {
    const u64 step = std::min(done, length - done);
    std::memcpy(out + done, out, step);
    done += step;
  }
}
