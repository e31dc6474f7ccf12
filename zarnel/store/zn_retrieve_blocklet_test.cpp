// Retrieve jobs: the job order and its runs, the read request a job makes,
// and pattern fills as a table of patterns and lengths.
#include "zarnel/store/zn_retrieve_blocklet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/cluster/zn_cluster_header.h"

namespace {
namespace zn_retrieve_blocklet_test {

// These jobs have no destination and length 0, enough for the order and run tests, which look only
// at cluster, index and partial hash. The index stays unknown until a test sets it.
zn_retrieve_job data_job(u32 cluster, u64 partial_hash) {
  zn_retrieve_job job;
  zn_retrieve_job_init(&job, nullptr, nullptr, partial_hash, cluster, 0, 0, nullptr);
  return job;
}

// Leaves the index out, so a test can change indexes and still recognise each job by its partial
// hash after sorting.
std::vector<std::pair<u32, u64>> keys(const std::vector<zn_retrieve_job>& jobs) {
  std::vector<std::pair<u32, u64>> out;
  for (const auto& j : jobs) out.emplace_back(j.cluster, j.partial_hash);
  return out;
}

TEST(ZnRetrieveJob, InitFillsEveryFieldWithTheIndexUnknown) {
  zn_retrieve_job job;
  // Garbage in every byte first: a field that init skipped would read as 0xAB bytes instead of
  // passing by chance, which matters most for the pattern, expected to be 0.
  std::memset(&job, 0xAB, sizeof job);
  u8 buffer[8];
  // These two addresses are only compared, never read through; they differ so that swapped
  // pointers would show.
  auto* parsed = reinterpret_cast<zn_parsed_blocklet*>(0x10);
  auto* quarantine = reinterpret_cast<zn_blocklet_quarantine*>(0x20);
  zn_retrieve_job_init(&job, parsed, buffer, 0x1122334455667788, 9, 0, 8, quarantine);
  EXPECT_EQ(job.cluster, 9u);
  EXPECT_EQ(job.pattern, 0u);
  EXPECT_EQ(job.partial_hash, 0x1122334455667788u);
  EXPECT_EQ(job.index, ZN_RETRIEVE_INDEX_UNKNOWN);
  EXPECT_EQ(job.destination, buffer);
  EXPECT_EQ(job.length, 8u);
  EXPECT_EQ(job.parsed, parsed);
  EXPECT_EQ(job.quarantine, quarantine);
}

TEST(ZnRetrieveJob, AJobIsDataOrPatternNeverBoth) {
  zn_retrieve_job job;
  // Cluster 3 with a non-zero pattern breaks the precondition. The job is not looked at
  // afterwards, so it needs no initial value.
  EXPECT_EQ(hx::assertion_message([&] {
              zn_retrieve_job_init(&job, nullptr, nullptr, 1, 3, 0x41414141, 4, nullptr);
            }),
            "Blocklet must either be real data or a pattern, but not both.");
}

// Clusters 7, 3, 7 with partial hashes 9, 5, 2 sort as (3, 5), (7, 2),
// (7, 9), and the run from the second job holds both of cluster 7.
TEST(ZnRetrieveJob, ABatchGoesByClusterThenPartialHash) {
  std::vector<zn_retrieve_job> jobs = {data_job(7, 9), data_job(3, 5), data_job(7, 2)};
  zn_retrieve_job_sort(jobs.data(), jobs.size());
  EXPECT_EQ(keys(jobs), (std::vector<std::pair<u32, u64>>{{3, 5}, {7, 2}, {7, 9}}));
  // A run counts forward from its start only: from job 1 it is 2, from job 2 just 1, though both
  // are in cluster 7. A caller must therefore start at a group's first job to get the whole group.
  EXPECT_EQ(zn_retrieve_job_run_length(jobs.data(), jobs.size(), 0), 1u);
  EXPECT_EQ(zn_retrieve_job_run_length(jobs.data(), jobs.size(), 1), 2u);
  EXPECT_EQ(zn_retrieve_job_run_length(jobs.data(), jobs.size(), 2), 1u);
  // A start equal to the count gives 0, as does an empty batch at start 0.
  EXPECT_EQ(zn_retrieve_job_run_length(jobs.data(), jobs.size(), 3), 0u);
  EXPECT_EQ(zn_retrieve_job_run_length(jobs.data(), 0, 0), 0u);
}

// Once found, a group goes in table order whatever the partial hashes; a
// group half found still sorts (found first), and the comparator answers
// only -1, 0 or 1 as qsort's callers expect.
TEST(ZnRetrieveJob, AFoundGroupGoesByIndex) {
  std::vector<zn_retrieve_job> jobs = {data_job(4, 1), data_job(4, 2), data_job(4, 3),
                                       data_job(4, 4)};
  // Indexes 30, 10, 20, 0 run against hashes 1, 2, 3, 4, so sorting by hash would fail here. Index
  // 0 is a real table position, not a sign of "not found".
  jobs[0].index = 30;
  jobs[1].index = 10;
  jobs[2].index = 20;
  jobs[3].index = 0;
  zn_retrieve_job_sort(jobs.data(), jobs.size());
  EXPECT_EQ(keys(jobs), (std::vector<std::pair<u32, u64>>{{4, 4}, {4, 2}, {4, 3}, {4, 1}}));

  // The unknown index is the largest u32, so hash 9 at index 2 goes first; the two unfound jobs
  // tie on index and fall back to hashes 1 and 5.
  std::vector<zn_retrieve_job> half = {data_job(4, 1), data_job(4, 9), data_job(4, 5)};
  half[1].index = 2;
  std::qsort(half.data(), half.size(), sizeof(zn_retrieve_job), zn_retrieve_job_compare);
  EXPECT_EQ(keys(half), (std::vector<std::pair<u32, u64>>{{4, 9}, {4, 1}, {4, 5}}));

  // The lower cluster carries the largest hash and the higher one hash 0, so only an order that
  // puts cluster first gives -1.
  const zn_retrieve_job low = data_job(1, 0xFFFFFFFFFFFFFFFF), high = data_job(2, 0);
  EXPECT_EQ(zn_retrieve_job_compare(&low, &high), -1);
  EXPECT_EQ(zn_retrieve_job_compare(&high, &low), 1);
  EXPECT_EQ(zn_retrieve_job_compare(&low, &low), 0);
}

TEST(ZnRetrieveJob, ReadRequestCarriesDestinationLengthIndexAndClearsTheOutputs) {
  u8 buffer[16];
  zn_retrieve_job job;
  zn_retrieve_job_init(&job, nullptr, buffer, 5, 2, 0, sizeof buffer, nullptr);
  // Set by hand here; in a fetch the lookup must fill it before the request is made, since the
  // request copies it.
  job.index = 7;
  zn_cluster_blocklet_request request;
  // The outputs start dirty so that the checks below prove they were cleared.
  request.returned_compressed = true;
  request.flags = 0xFFFFFFFF;
  request.length = 99;
  zn_retrieve_job_to_read_request(&request, &job);
  EXPECT_EQ(request.buffer, buffer);
  EXPECT_EQ(request.buffer_size, sizeof buffer);
  EXPECT_EQ(request.index, 7u);
  EXPECT_FALSE(request.returned_compressed);
  EXPECT_EQ(request.flags, 0u);
  EXPECT_EQ(request.length, 0u);
}

TEST(ZnRetrieveJob, PatternFill) {
  // Lengths 3, 6 and 9 stop inside a repetition: 9 is two whole ones plus 0x11. Pattern 0xFF has
  // zero bytes that must still be written.
  const struct {
    u32 pattern;
    u64 length;
    std::vector<u8> expected;
  } cases[] = {
      {0x44332211, 6, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22}},
      {0x44332211, 3, {0x11, 0x22, 0x33}},
      {0x44332211, 4, {0x11, 0x22, 0x33, 0x44}},
      {0x44332211, 9, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11}},
      {0x000000FF, 7, {0xFF, 0, 0, 0, 0xFF, 0, 0}},
      {0, 5, {0, 0, 0, 0, 0}},
      {0x44332211, 0, {}},
  };
  for (const auto& c : cases) {
    // Two spare bytes catch an overrun, and as 0xEE appears in no expected row, a byte left
    // unwritten shows too.
    std::vector<u8> out(c.length + 2, 0xEE);
    zn_retrieve_fill_pattern(out.data(), c.length, c.pattern);
    std::vector<u8> expected = c.expected;
    expected.push_back(0xEE);  // nothing written past the length
    expected.push_back(0xEE);
    EXPECT_EQ(out, expected) << "pattern " << std::hex << c.pattern << " length " << c.length;
  }
  // A long odd length: every byte is the pattern byte of its position.
  std::vector<u8> big(100003);
  // 100003 is 25000 whole repetitions plus 3 bytes, so the buffer ends in A1 B2 C3.
  zn_retrieve_fill_pattern(big.data(), big.size(), 0xD4C3B2A1);
  const u8 cycle[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  u64 wrong = 0;
  // Counts mismatches, so a broken fill gives one failure instead of thousands.
  for (u64 i = 0; i < big.size(); i++) wrong += big[i] != cycle[i % 4];
  EXPECT_EQ(wrong, 0u);
  zn_retrieve_fill_pattern(nullptr, 0, 0x01020304);  // nothing to touch
}

}  // namespace zn_retrieve_blocklet_test
}  // namespace
