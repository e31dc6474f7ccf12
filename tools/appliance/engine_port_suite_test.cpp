// The store-engine seam's port suite: one set of cases run against both
// engines vexa-sim can register, the in-memory engine and the local engine
// over pools on disk, through the seam's ports only (engine/zn_engine.h,
// engine/zn_engine_parsed.h). What one engine answers the other must
// answer too: stores and retrieves byte-exact under each BLOBTag, matches,
// parsed retrievals, reference increments, queries, and pools opened,
// closed, reopened and shared by two pool objects of one root.
//
// The one step outside the seam is the fixture's corrupt mark, which each
// engine sets its own way (the memory engine's test hook, the local
// store's BLOB header flag).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/sim_memory_engine_settings.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/blob/zn_blob.h"
#include "zarnel/blob/zn_blob_header.h"
#include "zarnel/blob/zn_blob_lock.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/local/zn_local_engine.h"
#include "zarnel/local/zn_pool_testing.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/store/zn_local_session.h"
#include "zarnel/store/zn_retrieve_blocklets.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace engine_port_suite_test {

using Bytes = std::vector<u8>;
using zn_pool_testing::code_of;
using zn_pool_testing::random_bytes;

// ------------------------------------------------------------ the engines

// One engine of the suite, its pools at one root.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual zn::store_engine* get() = 0;
  virtual const std::string& root() const = 0;
  virtual log_object* log() = 0;
  // Marks the stored BLOB of `tag` corrupt, through `session` where the
  // engine needs one.
  virtual void mark_corrupt(zn::session_port* session, const Bytes& tag) = 0;
};

class MemoryEngine final : public Engine {
 public:
  explicit MemoryEngine(u32 blob_tag) {
    zn_settings* s = nullptr;
    std::string error;
    const char* names[] = {"Hash", "HashOfHashes", "Sequence"};
    EXPECT_TRUE(vexa::build_store_settings({std::string("BLOBTag=") + names[blob_tag]}, &s, &error))
        << error;
    engine_ = std::make_unique<vexa::MemoryEngine>(s);
  }
  zn::store_engine* get() override { return engine_.get(); }
  const std::string& root() const override { return root_; }
  log_object* log() override { return nullptr; }
  void mark_corrupt(zn::session_port*, const Bytes& tag) override {
    EXPECT_TRUE(engine_->mark_corrupt(root_, std::string(tag.begin(), tag.end())));
  }

 private:
  std::unique_ptr<vexa::MemoryEngine> engine_;
  const std::string root_ = "/sim/port-suite/";
};

class LocalEngine final : public Engine {
 public:
  explicit LocalEngine(u32 blob_tag) {
    EXPECT_TRUE(scratch_.ok());
    root_ = scratch_.pool_root("pool");
    zn_settings* s = zn_pool_testing::small_settings(
        [&](zn_settings* t) { zn_settings_set_integer(t, ZN_SETTING_BLOBTag, blob_tag); });
    engine_ = std::make_unique<zn::local_store_engine>(s, zn::local_engine_options{});
    zn_settings_destroy(s);
    bool created = false;
    EXPECT_EQ(code_of(engine_->create_on_disk_if_absent(root_.c_str(), log_.get(), &created)), 0u);
  }
  zn::store_engine* get() override { return engine_.get(); }
  const std::string& root() const override { return root_; }
  log_object* log() override { return log_.get(); }
  void mark_corrupt(zn::session_port* session, const Bytes& tag) override {
    zn_blob* blob = nullptr;
    ASSERT_EQ(code_of(zn_local_session_find_blob(session, tag.data(), ZN_BLOB_LOCK_READ, log_.get(),
                                                 &blob, nullptr)),
              0u);
    zn_blob_unlock(blob);
    EXPECT_EQ(
        code_of(zn_retrieve_set_blob_flag(blob, log_.get(), ZN_BLOB_FLAG_POSSIBLY_CORRUPT, true)),
        0u);
    zn_blob_destroy(blob);
  }

 private:
  zn_pool_testing::ScratchRoot scratch_;
  zn_pool_testing::Log log_;  // outlives the engine's pools
  std::string root_;
  std::unique_ptr<zn::local_store_engine> engine_;
};

// ------------------------------------------------------------ pool and session

// A pool object of the engine's root, opened, with a session; closed with
// save when it goes.
class Opened {
 public:
  explicit Opened(Engine* engine) : engine_(engine) {
    EXPECT_EQ(code_of(engine->get()->create_pool(engine->root().c_str(), engine->log(), &pool_)),
              0u);
    if (pool_ == nullptr) return;
    EXPECT_EQ(code_of(pool_->open(0, 0, engine->log())), 0u);
    EXPECT_EQ(code_of(pool_->begin_session(engine->log(), &session_)), 0u);
  }
  ~Opened() { close(); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  void end_session() {
    if (session_ != nullptr) {
      EXPECT_EQ(code_of(session_->end()), 0u);
    }
    session_ = nullptr;
  }
  // A session of its own again (the last one's work is then flushed).
  void restart_session() {
    end_session();
    EXPECT_EQ(code_of(pool_->begin_session(engine_->log(), &session_)), 0u);
  }
  void close() {
    end_session();
    if (pool_ == nullptr) return;
    EXPECT_EQ(code_of(pool_->close(true, engine_->log())), 0u);
    pool_->destroy();
    pool_ = nullptr;
  }

  zn::session_port* session() { return session_; }
  zn::pool_port* pool() { return pool_; }

  // Stores `data` as one BLOB through a store stream: its tag.
  Bytes store(const Bytes& data) {
    zn::store_stream_port* s = nullptr;
    Bytes tag(session_->tag_width());
    EXPECT_EQ(code_of(session_->create_store_stream({}, nullptr, &s)), 0u);
    if (s == nullptr) return {};
    for (u64 at = 0; at < data.size(); at += 65536)
      EXPECT_EQ(code_of(s->write(data.data() + at, std::min<u64>(65536, data.size() - at))), 0u);
    EXPECT_EQ(code_of(s->finish(tag.data())), 0u);
    s->destroy();
    return tag;
  }
  // The BLOB of `tag` read back whole through a retrieve stream.
  Bytes retrieve(const Bytes& tag) {
    zn::retrieve_stream_port* r = nullptr;
    Bytes out;
    EXPECT_EQ(code_of(session_->create_retrieve_stream(tag.data(), 0, nullptr, &r)), 0u);
    if (r == nullptr) return out;
    Bytes buffer(100000);
    for (u64 got = 1; got > 0;) {
      EXPECT_EQ(code_of(r->read(buffer.data(), buffer.size(), &got)), 0u);
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
    }
    r->destroy();
    return out;
  }
  zn::blob_properties find(const Bytes& tag, u32* code = nullptr) {
    zn::blob_properties p;
    const u32 c = code_of(session_->find_blob(tag.data(), &p));
    if (code != nullptr) *code = c;
    return p;
  }
  // Every blocklet of the BLOB as its parsed retrieval describes it.
  std::vector<zn_parsed_blocklet> blocklets(const Bytes& tag) {
    zn::parsed_retrieval_port* r = nullptr;
    std::vector<zn_parsed_blocklet> out;
    EXPECT_EQ(code_of(session_->create_parsed_retrieval(tag.data(), ~u64{0}, false, &r)), 0u);
    if (r == nullptr) return out;
    out.resize(r->blocklet_count());
    u64 got = 0;
    EXPECT_EQ(code_of(r->get_blocklets(out.size(), out.data(), &got)), 0u);
    EXPECT_EQ(got, out.size());
    r->destroy();
    return out;
  }

 private:
  Engine* engine_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* session_ = nullptr;
};

// ------------------------------------------------------------ the suite

class PortSuite : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<Engine> engine(u32 blob_tag = 0) {
    if (std::string(GetParam()) == "memory") return std::make_unique<MemoryEngine>(blob_tag);
    return std::make_unique<LocalEngine>(blob_tag);
  }

  // The library started as a program does: its filters registered.
  vexa_test::Library library_{"engine_port_suite_test"};
};

// Plain random data, data that repeats itself, one byte, nothing: each
// comes back byte-exact under each BLOBTag; the same bytes stored again
// are the same BLOB with another reference under the content tags (0, 1),
// and a new BLOB under sequence tags (2).
TEST_P(PortSuite, StoreAndRetrieveByteExactUnderEachBlobTag) {
  Bytes repeated(200000);
  for (size_t i = 0; i < repeated.size(); i++) repeated[i] = static_cast<u8>("abcab"[i % 5]);
  const std::vector<Bytes> blobs = {random_bytes(250000, 7), repeated, Bytes{0x5A}, Bytes{}};
  for (u32 blob_tag : {0u, 1u, 2u}) {
    SCOPED_TRACE("BLOBTag " + std::to_string(blob_tag));
    auto e = engine(blob_tag);
    Opened o(e.get());
    ASSERT_NE(o.session(), nullptr);
    EXPECT_EQ(o.session()->tag_width(), blob_tag == 2 ? 16u : o.session()->tag_width());
    std::vector<Bytes> tags;
    for (const Bytes& data : blobs) tags.push_back(o.store(data));
    o.restart_session();
    for (size_t i = 0; i < blobs.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(o.retrieve(tags[i]), blobs[i]);
      const zn::blob_properties p = o.find(tags[i]);
      EXPECT_EQ(p.length, blobs[i].size());
      EXPECT_EQ(p.reference_count, 1u);
    }
    const Bytes again = o.store(blobs[0]);
    EXPECT_EQ(again == tags[0], blob_tag != 2);
    EXPECT_EQ(o.find(tags[0]).reference_count, blob_tag != 2 ? 2u : 1u);
    EXPECT_EQ(o.retrieve(again), blobs[0]);
  }
}

// A BLOB stored again from parsed blocklets the pool holds, each sent by
// its hash alone (as a re-store matches them) from a given blocklet on,
// the ones before with their bytes: under each content tag the store
// settles the tag of the bytes, and the BLOB gains a reference.
TEST_P(PortSuite, StoredAgainByHashTakesTheTagOfItsBytes) {
  const Bytes data = random_bytes(300000, 17);
  for (u32 blob_tag : {0u, 1u}) {
    auto e = engine(blob_tag);
    Opened o(e.get());
    ASSERT_NE(o.session(), nullptr);
    const Bytes tag = o.store(data);
    o.restart_session();
    std::vector<zn_parsed_blocklet> held = o.blocklets(tag);
    ASSERT_GE(held.size(), 3u);
    for (size_t by_hash_from : {size_t{0}, size_t{2}}) {
      SCOPED_TRACE("BLOBTag " + std::to_string(blob_tag) + ", by hash from blocklet " +
                   std::to_string(by_hash_from));
      zn::parsed_store_port* p = nullptr;
      ASSERT_EQ(code_of(o.session()->create_parsed_store({}, &p)), 0u);
      u64 at = 0;
      for (size_t i = 0; i < held.size(); i++) {
        zn_parsed_blocklet b = held[i];
        if (i < by_hash_from) {
          b.data = data.data() + at;
          EXPECT_EQ(code_of(p->add_blocklet_matched(b, true)), 0u);
        } else {
          u64 added = 0;
          EXPECT_EQ(code_of(p->add_hashes(&b, 1, &added)), 0u);
          EXPECT_EQ(added, 1u);
        }
        at += b.unfiltered_length;
      }
      EXPECT_EQ(p->get_length(), data.size());
      Bytes again(tag.size());
      EXPECT_EQ(code_of(p->get_tag(again.data())), 0u);
      EXPECT_EQ(again, tag);
      EXPECT_EQ(code_of(p->finish(again.data())), 0u);
      p->destroy();
    }
    o.restart_session();
    EXPECT_EQ(o.find(tag).reference_count, 3u);
    EXPECT_EQ(o.retrieve(tag), data);
  }
}

// What the pool holds is present in its cluster; an unknown hash is
// missing; a pattern is present in cluster 0; an entry the caller set
// present is left alone.
TEST_P(PortSuite, MatchAnswersWhatThePoolHolds) {
  auto e = engine();
  Opened o(e.get());
  const Bytes tag = o.store(random_bytes(300000, 11));
  o.restart_session();
  std::vector<zn_parsed_blocklet> held = o.blocklets(tag);
  ASSERT_GE(held.size(), 2u);
  std::vector<zn_parsed_blocklet> asked = held;
  zn_parsed_blocklet unknown = held[0];
  unknown.hash.bytes[0] ^= 0xFF;
  unknown.hash.bytes[1] ^= 0xFF;
  zn_parsed_blocklet pattern = held[0];
  pattern.flags |= ZN_BLOCKLET_PATTERN;
  pattern.pattern = 0x41414141;
  asked.push_back(unknown);
  asked.push_back(pattern);
  std::vector<zn::match_entry> entries(asked.size());
  entries[1] = zn::match_entry{zn::match_answer::present, 77};  // another menu's
  zn::match_port* m = nullptr;
  ASSERT_EQ(code_of(o.session()->create_match(&m)), 0u);
  EXPECT_EQ(code_of(m->match(asked.data(), asked.size(), entries.data())), 0u);
  m->destroy();
  for (size_t i = 0; i < held.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].answer, zn::match_answer::present);
    EXPECT_EQ(entries[i].cluster, i == 1 ? 77u : held[i].cluster);
    EXPECT_NE(entries[i].cluster, 0u);
  }
  EXPECT_EQ(entries[held.size()].answer, zn::match_answer::missing);
  EXPECT_EQ(entries[held.size()].cluster, 0u);
  EXPECT_EQ(entries[held.size() + 1].answer, zn::match_answer::present);
  EXPECT_EQ(entries[held.size() + 1].cluster, 0u);
}

// A parsed retrieval describes the BLOB in order and delivers the data of
// blocklets asked by hash, in BLOB order or any other; a blocklet the
// pool does not hold fails its job; an unknown job is code 8; an unknown
// tag code 5.
TEST_P(PortSuite, ParsedRetrievalDeliversBlockletsByHash) {
  auto e = engine();
  Opened o(e.get());
  const Bytes data = random_bytes(300000, 13);
  const Bytes tag = o.store(data);
  o.restart_session();
  zn::parsed_retrieval_port* r = nullptr;
  ASSERT_EQ(code_of(o.session()->create_parsed_retrieval(tag.data(), ~u64{0}, false, &r)), 0u);
  EXPECT_EQ(r->length(), data.size());
  std::vector<zn_parsed_blocklet> b(r->blocklet_count() + 1);
  u64 got = 0;
  ASSERT_EQ(code_of(r->get_blocklets(b.size(), b.data(), &got)), 0u);
  ASSERT_EQ(got, r->blocklet_count());
  b.resize(got);
  std::vector<u64> offsets;  // where each blocklet starts in the BLOB
  u64 at = 0;
  for (const zn_parsed_blocklet& one : b) {
    offsets.push_back(at);
    at += one.unfiltered_length;
  }
  EXPECT_EQ(at, data.size());
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    std::vector<size_t> order(b.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = reversed ? order.size() - 1 - i : i;
    std::vector<zn_parsed_blocklet> job;
    for (size_t i : order) job.push_back(b[i]);
    Bytes buffer(data.size());
    u64 number = 0;
    u64 count = 0;
    ASSERT_EQ(code_of(r->start_job(buffer.data(), buffer.size(), job.data(), job.size(), ~u64{0},
                                   &number)),
              0u);
    ASSERT_EQ(code_of(r->wait_job(number, &count)), 0u);
    ASSERT_EQ(count, job.size());
    for (size_t k = 0; k < job.size(); k++) {
      const size_t i = order[k];
      ASSERT_NE(job[k].data, nullptr);
      EXPECT_TRUE(std::equal(job[k].data, job[k].data + job[k].length,
                             data.begin() + static_cast<long>(offsets[i])))
          << "blocklet " << i;
    }
  }
  zn_parsed_blocklet unknown = b[0];
  unknown.hash.bytes[0] ^= 0xFF;
  Bytes buffer(unknown.length);
  u64 number = 0;
  u64 count = 0;
  ASSERT_EQ(code_of(r->start_job(buffer.data(), buffer.size(), &unknown, 1, ~u64{0}, &number)), 0u);
  EXPECT_EQ(code_of(r->wait_job(number, &count)), 6u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(code_of(r->wait_job(number + 100, &count)), 8u);
  r->destroy();
  Bytes absent = tag;
  absent[0] ^= 0xFF;
  EXPECT_EQ(code_of(o.session()->create_parsed_retrieval(absent.data(), ~u64{0}, false, &r)), 5u);
}

// The increment port's cases: a plain increment, a count that only
// checks, a corrupt BLOB with and without allow_corrupt, an unknown tag,
// and sequence tags' refusal.
TEST_P(PortSuite, IncrementReferenceCount) {
  const struct {
    const char* name;
    u32 blob_tag;
    bool corrupt, allow_corrupt, known;
    u64 count;
    u32 code;
    u64 references;  // afterwards
  } cases[] = {
      {"plain", 0, false, false, true, 3, 0, 4},
      {"count 0 checks", 0, false, false, true, 0, 0, 1},
      {"corrupt refused", 0, true, false, true, 1, 6, 1},
      {"corrupt allowed", 0, true, true, true, 1, 0, 2},
      {"unknown tag", 0, false, false, false, 1, 5, 0},
      {"sequence tags", 2, false, false, true, 1, 7, 1},
  };
  // One pool per BLOBTag; each case on a BLOB of its own.
  for (u32 blob_tag : {0u, 2u}) {
    auto e = engine(blob_tag);
    Opened o(e.get());
    for (size_t i = 0; i < std::size(cases); i++) {
      const auto& c = cases[i];
      if (c.blob_tag != blob_tag) continue;
      SCOPED_TRACE(c.name);
      const Bytes data = random_bytes(50000, 100 + i);
      const Bytes stored = o.store(data);
      o.restart_session();
      if (c.corrupt) {
        e->mark_corrupt(o.session(), stored);
        o.restart_session();
      }
      Bytes tag = stored;
      if (!c.known) tag[0] ^= 0xFF;
      zn_operation_statistics statistics;
      zn_operation_statistics_initialise(&statistics);
      EXPECT_EQ(code_of(o.session()->increment_reference_count(tag.data(), c.count, c.allow_corrupt,
                                                               false, false, &statistics)),
                c.code);
      // The BLOB's length once per reference added, as storing the same
      // bytes that many times would count it.
      if (c.code == 0) {
        EXPECT_EQ(statistics.input, c.count * data.size());
      }
      o.restart_session();
      u32 code = 0;
      const zn::blob_properties p = o.find(tag, &code);
      EXPECT_EQ(code, c.known ? 0u : 5u);
      EXPECT_EQ(p.reference_count, c.references);
      EXPECT_EQ((p.header_flags & zn::ZN_BLOB_FLAG_CORRUPT) != 0, c.corrupt);
    }
  }
}

// A range of a source marked corrupt, through a store stream and through
// a parsed store: refused at the write with code 6 unless the store takes
// corrupt sources, when the copy is written, says so and carries the mark.
// The session serves the next store either way.
TEST_P(PortSuite, RangeWriteOfACorruptSource) {
  auto e = engine(1);
  Opened o(e.get());
  ASSERT_NE(o.session(), nullptr);
  const Bytes data = random_bytes(120000, 31);
  const Bytes source = o.store(data);
  o.restart_session();
  e->mark_corrupt(o.session(), source);
  o.restart_session();
  const Bytes head = random_bytes(5000, 32);
  for (bool parsed : {false, true}) {
    for (bool store_corrupt : {false, true}) {
      SCOPED_TRACE(std::string(parsed ? "parsed" : "stream") + (store_corrupt ? ", taken" : ""));
      zn::store_stream_port* s = nullptr;
      zn::parsed_store_port* ps = nullptr;
      u64 written = 9;
      bool corrupt = !store_corrupt;
      std::string answer;
      if (parsed) {
        ASSERT_EQ(code_of(o.session()->create_parsed_store({}, &ps)), 0u);
        u64 added = 0;
        ASSERT_EQ(code_of(ps->store_data(head.data(), head.size(), &added)), 0u);
        answer = vexa_test::code_text(
            ps->stitch(source.data(), 1000, 100000, store_corrupt, &written, &corrupt));
      } else {
        ASSERT_EQ(code_of(o.session()->create_store_stream({}, nullptr, &s)), 0u);
        ASSERT_EQ(code_of(s->write(head.data(), head.size())), 0u);
        answer = vexa_test::code_text(
            s->write_blob_range(source.data(), 1000, 100000, store_corrupt, &written, &corrupt));
      }
      EXPECT_EQ(corrupt, store_corrupt);
      Bytes tag(o.session()->tag_width());
      if (!store_corrupt) {
        EXPECT_EQ(answer.substr(0, 7), "code 6:");
        EXPECT_NE(answer.find("Source BLOB is corrupt."), std::string::npos) << answer;
        EXPECT_EQ(written, 0u);
      } else {
        EXPECT_EQ(answer, "");
        EXPECT_EQ(written, 100000u);
        if (parsed) {
          EXPECT_EQ(code_of(ps->get_tag(tag.data())), 0u);
          EXPECT_EQ(code_of(ps->finish(tag.data())), 0u);
        } else {
          EXPECT_EQ(code_of(s->finish(tag.data())), 0u);
        }
      }
      if (parsed) {
        if (!store_corrupt) {
          EXPECT_EQ(code_of(ps->cancel()), 0u);
        }
        ps->destroy();
      } else {
        s->destroy();
      }
      o.restart_session();
      if (!store_corrupt) continue;
      const zn::blob_properties p = o.find(tag);
      EXPECT_EQ(p.length, head.size() + 100000);
      EXPECT_NE(p.header_flags & zn::ZN_BLOB_FLAG_CORRUPT, 0u);
    }
  }
  const Bytes next = random_bytes(3000, 33);
  EXPECT_EQ(o.retrieve(o.store(next)), next);
}

// A query of a stored BLOB gives its references, length, flags and
// clusters; an unknown tag is no error, every figure 0 and the last value
// all ones; the length query says whether the pool holds the tag.
TEST_P(PortSuite, QueryAndQueryLength) {
  auto e = engine();
  Opened o(e.get());
  const Bytes data = random_bytes(200000, 19);
  const Bytes tag = o.store(data);
  o.restart_session();
  zn::blob_query q;
  ASSERT_EQ(code_of(o.session()->query_blob(tag.data(), &q)), 0u);
  EXPECT_EQ(q.reference_count, 1u);
  EXPECT_EQ(q.length, data.size());
  EXPECT_EQ(q.flags & zn::ZN_BLOB_FLAG_CORRUPT, 0u);
  EXPECT_GE(q.unique_clusters, 1u);
  EXPECT_GE(q.lowest_cluster, 1u);
  EXPECT_LE(q.lowest_cluster, q.highest_cluster);
  EXPECT_EQ(q.last_value, ~u64{0});
  bool exists = false;
  u64 length = 0;
  ASSERT_EQ(code_of(o.session()->query_blob_length(tag.data(), &exists, &length)), 0u);
  EXPECT_TRUE(exists);
  EXPECT_EQ(length, data.size());

  Bytes absent = tag;
  absent[0] ^= 0xFF;
  ASSERT_EQ(code_of(o.session()->query_blob(absent.data(), &q)), 0u);
  EXPECT_EQ(q.reference_count, 0u);
  EXPECT_EQ(q.length, 0u);
  EXPECT_EQ(q.unique_clusters, 0u);
  EXPECT_EQ(q.last_value, ~u64{0});
  ASSERT_EQ(code_of(o.session()->query_blob_length(absent.data(), &exists, &length)), 0u);
  EXPECT_FALSE(exists);
  EXPECT_EQ(length, 0u);
  u32 code = 0;
  o.find(absent, &code);
  EXPECT_EQ(code, 5u);
}

// A pool closed with save and opened again through a new pool object
// holds what was stored; two pool objects of one root open at once reach
// one store, and either may close first.
TEST_P(PortSuite, OpenCloseReopenAndTwoPoolObjectsOfOneRoot) {
  auto e = engine();
  const Bytes data = random_bytes(150000, 23);
  Bytes tag;
  {
    Opened first(e.get());
    tag = first.store(data);
  }
  Opened a(e.get());
  EXPECT_EQ(a.retrieve(tag), data);
  Opened b(e.get());
  const Bytes more = random_bytes(80000, 29);
  const Bytes second = b.store(more);
  b.restart_session();
  a.restart_session();
  EXPECT_EQ(a.retrieve(second), more);
  a.close();  // the first opener goes first
  EXPECT_EQ(b.retrieve(tag), data);
  b.close();
  Opened again(e.get());
  EXPECT_EQ(again.retrieve(tag), data);
  EXPECT_EQ(again.retrieve(second), more);
  EXPECT_EQ(again.find(tag).reference_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, PortSuite, ::testing::Values("memory", "local"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace engine_port_suite_test
}  // namespace
