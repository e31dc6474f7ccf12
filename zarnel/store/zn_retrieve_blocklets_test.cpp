// The blocklet fetch over the fake cluster store: a group delivered in
// table order, clusters that do not exist, pattern groups, zero counts,
// corrupt and missing blocklets (verify, repair, read again), errors that
// pass through, and what a set other than all ones records in the parsed
// blocklets.
#include "zarnel/store/zn_retrieve_blocklets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/cluster/zn_cluster_context.h"
#include "zarnel/cluster/zn_cluster_store_testing.h"
#include "zarnel/cluster/zn_cluster_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/pool/zn_states.h"
#include "zarnel/pool/zn_zarnel.h"
#include "zarnel/store/zn_transaction.h"
#include "zarnel/store/zn_blocklet_quarantine.h"
#include "zarnel/store/zn_maint_seam_testing.h"
#include "zarnel/store/zn_retrieve_blocklet.h"

namespace {
namespace zn_retrieve_blocklets_test {

using zn_cluster_store_testing::FakeClusterStore;
using zn_cluster_store_testing::StoredBlocklet;
using zn_cluster_testing::Bytes;

constexpr hx_compress_set kPlain = ~hx_compress_set{0};
constexpr u8 kUntouched = 0xEE;
constexpr const char* kLowCount = "whose reference count was too low";

std::string text_of(u64 es) { return es == 0 ? "" : es_text(es, 3); }

// One pool of the small profile (LZJB) with its fake cluster store
// registered, a cluster context and a view the fake ignores.
class Fetch {
 public:
  explicit Fetch(i64 compression = COMPRESS_LZ_JB)
      : pool_(compression),
        store_(pool_.settings(), pool_.states(), pool_.statistics()),
        on_(&store_),
        context_(zn_cluster_context_create(pool_.settings())) {
    zarnel_.settings = pool_.settings();
    zarnel_.statistics = pool_.statistics();
    zarnel_.states = pool_.states();
  }
  ~Fetch() { zn_cluster_context_destroy(context_); }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  FakeClusterStore& store() { return store_; }
  zn_cluster_testing::Pool& pool() { return pool_; }
  zn_cluster_testing::Log& log() { return log_; }

  // A data job for a stored blocklet into a fresh destination of its
  // length (or `length`), filled with kUntouched.
  zn_retrieve_job job(const StoredBlocklet& b, zn_parsed_blocklet* parsed = nullptr,
                      zn_blocklet_quarantine* quarantine = nullptr, u64 length = 0) {
    buffers_.emplace_back(length != 0 ? length : b.data.size(), kUntouched);
    zn_retrieve_job j;
    zn_retrieve_job_init(&j, parsed, buffers_.back().data(), b.key, b.cluster, 0,
                         buffers_.back().size(), quarantine);
    return j;
  }
  static Bytes delivered(const zn_retrieve_job& j) {
    const u8* p = static_cast<const u8*>(j.destination);
    return Bytes(p, p + j.length);
  }

  u64 fetch(u32 cluster, std::vector<zn_retrieve_job>& jobs, hx_compress_set set = kPlain) {
    return zn_retrieve_blocklets_fetch(&zarnel_, cluster, set, context_, view(), jobs.data(),
                                       jobs.size(), log_.get());
  }
  static zn_cluster_view* view() { return reinterpret_cast<zn_cluster_view*>(0x1000); }
  u64 low_count_lines() const {
    u64 n = 0;
    for (const auto& l : log_.lines())
      n += l.first == LOG_WARNING && l.second.find(kLowCount) != std::string::npos;
    return n;
  }

 private:
  zn_cluster_testing::Pool pool_;
  FakeClusterStore store_;
  zn_maint_seam_testing::Registered on_;
  zn_cluster_testing::Log log_;
  zn_cluster_context* context_;
  zn_zarnel zarnel_;
  std::vector<Bytes> buffers_;  // destinations; a vector of vectors keeps each in place
};

TEST(ZnRetrieveFetch, DeliversAGroupInOnePassInTableOrder) {
  Fetch t;
  const u32 c = t.store().add_cluster();
  std::vector<StoredBlocklet> b;
  for (u32 i = 0; i < 4; i++)
    b.push_back(t.store().add_blocklet(c, zn_cluster_testing::text_data(3000 + i * 500, i)));
  std::vector<zn_retrieve_job> jobs = {t.job(b[2]), t.job(b[0]), t.job(b[3]), t.job(b[1])};
  zn_retrieve_job_sort(jobs.data(), jobs.size());  // as the queue hands it: by partial hash

  ASSERT_EQ(text_of(t.fetch(c, jobs)), "");
  for (u32 i = 0; i < jobs.size(); i++) {
    EXPECT_EQ(jobs[i].index, i) << "jobs end in table order";
    EXPECT_EQ(Fetch::delivered(jobs[i]), b[i].data);
  }
  EXPECT_EQ(t.store().counts().check_outs, 1u);
  EXPECT_EQ(t.store().counts().reads, 1u);
  EXPECT_EQ(t.store().counts().verifies, 0u);
}

TEST(ZnRetrieveFetch, AClusterAboveTheHighestIsRefusedUntouched) {
  Fetch t;
  const StoredBlocklet b =
      t.store().add_blocklet(t.store().add_cluster(), zn_cluster_testing::text_data(100, 1));
  StoredBlocklet beyond = b;
  beyond.cluster = 2;
  std::vector<zn_retrieve_job> jobs = {t.job(beyond)};
  const u64 es = t.fetch(2, jobs);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  const std::string text = text_of(es);
  EXPECT_NE(text.find("Request for non-existent cluster 2. Ignored."), std::string::npos) << text;
  EXPECT_NE(text.find("BLOB or blocklet data is missing or corrupt."), std::string::npos) << text;
  es_free(es);
  EXPECT_EQ(Fetch::delivered(jobs[0]), Bytes(b.data.size(), kUntouched));
  EXPECT_EQ(t.store().counts().check_outs, 0u);
}

TEST(ZnRetrieveFetch, ClusterZeroFillsPatternsAndRefusesData) {
  Fetch t;
  t.store().add_cluster();
  Bytes a(6, kUntouched), z(5, kUntouched);
  std::vector<zn_retrieve_job> jobs(2);
  zn_retrieve_job_init(&jobs[0], nullptr, a.data(), 0, 0, 0x44332211, a.size(), nullptr);
  zn_retrieve_job_init(&jobs[1], nullptr, z.data(), 0, 0, 0, z.size(), nullptr);
  ASSERT_EQ(text_of(t.fetch(0, jobs)), "");
  EXPECT_EQ(a, (Bytes{0x11, 0x22, 0x33, 0x44, 0x11, 0x22}));
  EXPECT_EQ(z, Bytes(5, 0));
  EXPECT_EQ(t.store().counts().check_outs, 0u);

  jobs[1].cluster = 1;
  EXPECT_EQ(hx::assertion_message([&] { (void)t.fetch(0, jobs); }),
            "Blocklet is not a pattern blocklet.");
}

// A zero count is delivered, logged once and quarantined once per
// blocklet (a BLOB may name it twice in one group), and the cluster's
// counts become untrusted: every blocklet suspect, so the next read is
// silent. A view that tolerates zero counts reports nothing.
TEST(ZnRetrieveFetch, AZeroCountIsDeliveredLoggedQuarantinedAndDistrusted) {
  for (const bool tolerate : {false, true}) {
    SCOPED_TRACE(tolerate ? "tolerated" : "reported");
    Fetch t;
    const u32 c = t.store().add_cluster();
    const StoredBlocklet zero = t.store().add_blocklet(c, zn_cluster_testing::text_data(2000, 1));
    const StoredBlocklet other = t.store().add_blocklet(c, zn_cluster_testing::text_data(2000, 2));
    t.store().zero_count(c, zero.index);
    t.store().set_tolerate_zero_references(tolerate);
    zn_blocklet_quarantine* q = nullptr;  // the fake store's, behind the seam
    ASSERT_EQ(zn_blocklet_quarantine_create(reinterpret_cast<zn_transaction*>(0x2000), nullptr,
                                            nullptr, &q),
              0u);

    std::vector<zn_retrieve_job> jobs = {t.job(zero, nullptr, q), t.job(other, nullptr, q),
                                         t.job(zero, nullptr, q)};
    zn_retrieve_job_sort(jobs.data(), jobs.size());
    ASSERT_EQ(text_of(t.fetch(c, jobs)), "");
    for (const auto& j : jobs)
      EXPECT_EQ(Fetch::delivered(j), j.partial_hash == zero.key ? zero.data : other.data);

    zn_cluster_blocklet_entry entry;
    ASSERT_TRUE(t.store().find(other, &entry));
    if (tolerate) {
      EXPECT_EQ(t.low_count_lines(), 0u);
      EXPECT_TRUE(t.store().quarantined().empty());
      EXPECT_EQ(entry.flags & ZN_BLOCKLET_FLAG_SUSPECT, 0u);
    } else {
      EXPECT_EQ(t.low_count_lines(), 1u);
      const auto records = t.store().quarantined();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].cluster, c);
      EXPECT_EQ(records[0].index, zero.index);
      EXPECT_EQ(records[0].reason, "Blocklet reference counts were found to be low");
      EXPECT_EQ(records[0].detail, "attempt to retrieve a blocklet with zero reference count.");
      EXPECT_NE(entry.flags & ZN_BLOCKLET_FLAG_SUSPECT, 0u) << "every blocklet of the cluster";
      EXPECT_EQ(zn_states_get(t.pool().states(), ZN_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1);

      // Suspect now: read again silently.
      std::vector<zn_retrieve_job> again = {t.job(zero, nullptr, q)};
      ASSERT_EQ(text_of(t.fetch(c, again)), "");
      EXPECT_EQ(Fetch::delivered(again[0]), zero.data);
      EXPECT_EQ(t.low_count_lines(), 1u);
      EXPECT_EQ(t.store().quarantined().size(), 1u);
    }
    zn_blocklet_quarantine_report_low_references(q);
  }
}

// Damage the read finds makes the fetch verify the cluster, repair it from
// the second copy and read once more: the caller sees good data.
TEST(ZnRetrieveFetch, DamageIsVerifiedRepairedAndReadAgain) {
  const struct {
    const char* name;
    void (*damage)(FakeClusterStore&, u32 cluster, u32 index);
  } cases[] = {
      {"missing blocklet", [](FakeClusterStore& s, u32 c, u32 i) { s.drop_blocklet(c, i); }},
      {"corrupt bytes", [](FakeClusterStore& s, u32 c, u32 i) { s.corrupt_bytes(c, i); }},
      {"check-out answering 6",
       [](FakeClusterStore& s, u32 c, u32) { s.fail_check_out(c, ZN_ERROR_CORRUPTION); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fetch t;
    const u32 c = t.store().add_cluster();
    std::vector<StoredBlocklet> b;
    for (u32 i = 0; i < 3; i++)
      b.push_back(t.store().add_blocklet(c, zn_cluster_testing::text_data(2500, 10 + i)));
    k.damage(t.store(), c, b[1].index);
    std::vector<zn_retrieve_job> jobs = {t.job(b[0]), t.job(b[1]), t.job(b[2])};
    zn_retrieve_job_sort(jobs.data(), jobs.size());
    ASSERT_EQ(text_of(t.fetch(c, jobs)), "");
    for (const auto& j : jobs) {
      const StoredBlocklet& want = j.partial_hash == b[0].key   ? b[0]
                                   : j.partial_hash == b[1].key ? b[1]
                                                                : b[2];
      EXPECT_EQ(Fetch::delivered(j), want.data);
    }
    EXPECT_EQ(t.store().counts().verifies, 1u);
    EXPECT_EQ(t.store().counts().repairs, 1u);
  }
}

// What repair cannot put back reaches the caller as 6 after one more
// read; other errors pass through at once, with no verify or repair.
TEST(ZnRetrieveFetch, WhatRepairCannotMendAndOtherErrorsReachTheCaller) {
  Fetch t;
  const u32 c = t.store().add_cluster();
  const StoredBlocklet b = t.store().add_blocklet(c, zn_cluster_testing::text_data(1000, 3));
  StoredBlocklet never = b;
  never.key ^= 0x0102030405060708;
  std::vector<zn_retrieve_job> jobs = {t.job(b), t.job(never)};
  zn_retrieve_job_sort(jobs.data(), jobs.size());
  u64 es = t.fetch(c, jobs);
  EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION);
  char expected[128];
  std::snprintf(expected, sizeof expected,
                "Cluster %u does not contain blocklet with partial hash %lx.", c, never.key);
  EXPECT_NE(text_of(es).find(expected), std::string::npos) << text_of(es);
  es_free(es);
  EXPECT_EQ(t.store().counts().verifies, 1u);
  EXPECT_EQ(t.store().counts().repairs, 1u);
  EXPECT_EQ(t.store().counts().reads, 0u) << "a group with a missing blocklet is not read";

  t.store().fail_check_out(c, ZN_ERROR_STORE_IO);
  std::vector<zn_retrieve_job> one = {t.job(b)};
  es = t.fetch(c, one);
  EXPECT_EQ(es_code(es), ZN_ERROR_STORE_IO);
  es_free(es);
  EXPECT_EQ(t.store().counts().verifies, 1u);
  EXPECT_EQ(Fetch::delivered(one[0]), Bytes(b.data.size(), kUntouched));
}

// Delivered plain, a blocklet must fill its job exactly: a job longer or
// shorter than the stored blocklet (a BLOB list and a cluster table that
// disagree) is corruption, and nothing is written past the destination.
TEST(ZnRetrieveFetch, AJobWhoseLengthDisagreesWithTheTableIsCorrupt) {
  for (const i64 delta : {-1, +1}) {
    SCOPED_TRACE(delta);
    Fetch t;
    const u32 c = t.store().add_cluster();
    const StoredBlocklet b = t.store().add_blocklet(c, zn_cluster_testing::text_data(4000, 4));
    std::vector<zn_retrieve_job> jobs = {t.job(b, nullptr, nullptr, b.data.size() + delta)};
    const u64 es = t.fetch(c, jobs);
    EXPECT_EQ(es_code(es), ZN_ERROR_CORRUPTION) << text_of(es);
    es_free(es);
    EXPECT_EQ(Fetch::delivered(jobs[0]), Bytes(jobs[0].length, kUntouched));
  }
}

// A set without LZJB asks for stored forms: the read reports what it
// delivered, and the fetch records it in each parsed blocklet (with the
// table's meta-data flag and input length). Settings made before 115.2
// kept no incompressible mark, so a plain blocklet of a compressing pool
// that was not skipped counts as incompressible there.
TEST(ZnRetrieveFetch, ASetOtherThanAllOnesFillsTheParsedBlocklets) {
  const struct {
    const char* name;
    u64 revision;     // of settings version 115
    u32 plain_flags;  // parsed flags expected of the plain blocklet
  } cases[] = {
      {"115.2", 2, 0},
      {"115.1", 1, ZN_BLOCKLET_INCOMPRESSIBLE},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Cluster 1 made by the pool before it compressed: its plain element
    // carries neither COMPRESSED nor INCOMPRESSIBLE. Cluster 2 compresses.
    Fetch t(COMPRESS_NONE);
    const StoredBlocklet plain =
        t.store().add_blocklet(t.store().add_cluster(), zn_cluster_testing::text_data(3000, 5));
    zn_settings_set_integer(t.pool().settings(), ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
    const u32 c = t.store().add_cluster();
    const StoredBlocklet text = t.store().add_blocklet(c, zn_cluster_testing::text_data(3000, 6),
                                                       ZN_BLOCKLET_FLAG_META_DATA);
    const StoredBlocklet noise =
        t.store().add_blocklet(c, zn_cluster_testing::random_data(3000, 7));
    t.pool().settings()->version = 115;
    t.pool().settings()->revision = k.revision;

    zn_parsed_blocklet parsed[3] = {};
    const hx_compress_set without_lzjb = hx_compress_set_remove_id(kPlain, COMPRESS_LZ_JB);
    std::vector<zn_retrieve_job> first = {t.job(plain, &parsed[0])};
    ASSERT_EQ(text_of(t.fetch(plain.cluster, first, without_lzjb)), "");
    std::vector<zn_retrieve_job> jobs = {t.job(text, &parsed[1]), t.job(noise, &parsed[2])};
    zn_retrieve_job_sort(jobs.data(), jobs.size());
    ASSERT_EQ(text_of(t.fetch(c, jobs, without_lzjb)), "");
    if (jobs[0].partial_hash != text.key) std::swap(jobs[0], jobs[1]);

    zn_cluster_blocklet_entry entry;
    ASSERT_TRUE(t.store().find(text, &entry));
    ASSERT_NE(entry.flags & ZN_BLOCKLET_FLAG_COMPRESSED, 0u);
    EXPECT_EQ(parsed[1].flags, ZN_BLOCKLET_COMPRESSED | ZN_BLOCKLET_META_DATA);
    // The stored block: the element without its 4-byte compressed marker.
    EXPECT_EQ(parsed[1].compressed_length, entry.serialised_length - 4);
    EXPECT_EQ(parsed[1].input_length, entry.data_length);
    EXPECT_NE(Fetch::delivered(jobs[0]), text.data) << "delivered as stored";

    EXPECT_EQ(parsed[2].flags, ZN_BLOCKLET_INCOMPRESSIBLE) << "marked so in the table";
    EXPECT_EQ(parsed[2].compressed_length, 0u);
    EXPECT_EQ(Fetch::delivered(jobs[1]), noise.data);

    EXPECT_EQ(parsed[0].flags, k.plain_flags);
    EXPECT_EQ(parsed[0].input_length, plain.data.size());
    EXPECT_EQ(Fetch::delivered(first[0]), plain.data);
  }
}

// An assertion leaves its cluster checked out: each case has a cluster of
// its own.
TEST(ZnRetrieveFetch, StoredFormsNeedParsedBlockletsFlaggedTruly) {
  Fetch t;
  const hx_compress_set without_lzjb = hx_compress_set_remove_id(kPlain, COMPRESS_LZ_JB);
  const StoredBlocklet b =
      t.store().add_blocklet(t.store().add_cluster(), zn_cluster_testing::random_data(1000, 8));
  std::vector<zn_retrieve_job> bare = {t.job(b)};
  EXPECT_EQ(hx::assertion_message([&] { (void)t.fetch(b.cluster, bare, without_lzjb); }),
            "Expecting parsed blocklet.");

  const StoredBlocklet d =
      t.store().add_blocklet(t.store().add_cluster(), zn_cluster_testing::random_data(1000, 9));
  zn_parsed_blocklet parsed = {};
  parsed.flags = ZN_BLOCKLET_COMPRESSED;
  std::vector<zn_retrieve_job> lying = {t.job(d, &parsed)};
  EXPECT_EQ(hx::assertion_message([&] { (void)t.fetch(d.cluster, lying, without_lzjb); }),
            "Parsed blocklet is erroneously flagged as compressed.");
}

}  // namespace zn_retrieve_blocklets_test
}  // namespace
