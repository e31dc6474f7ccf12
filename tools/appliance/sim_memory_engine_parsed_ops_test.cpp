// The in-memory engine's parsed store answering for the BLOB it builds:
// data segments cut as a store stream cuts them, the blocklet at each
// offset and the byte lookups, blocklet counts, the offset moved, adds in
// the synthetic clusters a match names, header flags.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/sim_memory_engine_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_memory_engine_parsed_ops_test {

struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_memory_engine_parsed_ops_test") {}
};

const char kRoot[] = "/sim/stores/parsed-ops/";

constexpr auto data_of = vexa_test::xorshift64_data;

using vexa_test::tar_stream;

// The text of an error stack (freed), "" for success.
std::string text_of(u64 es) {
  if (es == 0) return "";
  std::string text = std::to_string(es_code(es)) + ":";
  for (u64 i = 0; i < es_count(es); i++) text += std::string(" ") + es_message(es, i);
  es_free(es);
  return text;
}

// A parsed blocklet with its own copy of its bytes, and where it lands.
struct Owned {
  zn_parsed_blocklet record;
  std::string bytes;
  u64 offset = 0;
  const zn_parsed_blocklet& get() {
    record.data = bytes.empty() ? nullptr : reinterpret_cast<const u8*>(bytes.data());
    return record;
  }
};

class Engine : public vexa_test::EngineSession {
 public:
  explicit Engine(const std::vector<std::string>& settings) : EngineSession(settings, kRoot) {}

  // Cuts a stream as a ZNP4 client does; offsets counted from `at`.
  std::vector<Owned> parse(const std::string& stream, u8 filter_type, u64 at = 0) {
    zn_blob_parser* p = nullptr;
    EXPECT_EQ(
        zn_blob_parser_create(pool_->settings(), nullptr, 0, nullptr, filter_type, nullptr, &p),
        0u);
    const u64 window = zn_blob_parser_buffer_size(pool_->settings());
    std::vector<Owned> out;
    std::string buffer;
    for (u64 in = 0;;) {
      const u64 carried = buffer.size();
      const u64 fresh = std::min<u64>(window - carried, stream.size() - in);
      buffer.append(stream, in, fresh);
      in += fresh;
      const bool final = in == stream.size();
      EXPECT_EQ(zn_blob_parser_parse(p, reinterpret_cast<const u8*>(buffer.data()), carried, fresh,
                                     final),
                0u);
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(p, &b) == 1) {
        Owned o{b,
                b.data != nullptr ? std::string(reinterpret_cast<const char*>(b.data), b.length)
                                  : std::string(),
                at};
        at += b.unfiltered_length;
        out.push_back(o);
      }
      buffer.erase(0, zn_blob_parser_get_consumed(p));
      if (final) break;
    }
    zn_blob_parser_destroy(p);
    return out;
  }

  std::string store_stream(const std::string& data) {
    zn::store_stream_options options;
    options.filter_type = 1;
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(session_->create_store_stream(options, nullptr, &st), 0u);
    EXPECT_EQ(st->write(data.data(), data.size()), 0u);
    std::string tag(width(), '\0');
    EXPECT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
    st->destroy();
    return tag;
  }

  zn::parsed_store_port* create(u32 references = 1) {
    zn::parsed_store_options options;
    options.initial_reference_count = references;
    zn::parsed_store_port* ps = nullptr;
    EXPECT_EQ(session_->create_parsed_store(options, &ps), 0u);
    return ps;
  }

  // Tags and finishes; the tag.
  std::string finish(zn::parsed_store_port* ps) {
    std::string tag(width(), '\0');
    EXPECT_EQ(text_of(ps->get_tag(reinterpret_cast<u8*>(tag.data()))), "");
    EXPECT_EQ(text_of(ps->finish(reinterpret_cast<const u8*>(tag.data()))), "");
    ps->destroy();
    return tag;
  }

  std::string retrieve(const std::string& tag) {
    zn::retrieve_stream_port* rs = nullptr;
    EXPECT_EQ(
        session_->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 1, nullptr, &rs),
        0u);
    if (rs == nullptr) return "";
    std::string out(rs->length(), '\0');
    u64 got = 0;
    EXPECT_EQ(rs->read(out.data(), out.size(), &got), 0u);
    out.resize(got);
    rs->destroy();
    return out;
  }
};

// A segment stored through a parsed store settles the tag a store stream
// of the same bytes settles (under a hash of hashes too, so the cuts are
// the same), and reads back.
TEST(MemoryEngineParsedOps, ADataSegmentIsCutAsAStoreStreamCutsIt) {
  Library library;
  const std::string data = data_of(700000, 71);
  for (const char* setting : {"BLOBTag=Hash", "BLOBTag=HashOfHashes"}) {
    SCOPED_TRACE(setting);
    Engine e({setting});
    zn::parsed_store_port* ps = e.create();
    u64 added = 0;
    ASSERT_EQ(text_of(ps->store_data(data.data(), data.size(), &added)), "");
    EXPECT_EQ(added, e.parse(data, 1).size());
    EXPECT_EQ(ps->get_blocklet_count(), added);
    EXPECT_EQ(ps->get_offset(), data.size());
    const std::string tag = e.finish(ps);
    EXPECT_EQ(e.store_stream(data), tag);
    EXPECT_TRUE(e.retrieve(tag) == data);
  }
}

// Blocklets of a filtered tar stream added as the client cut them, then a
// data segment: the blocklet counts, the blocklet starting at each offset
// (meta-data blocklets, of length 0, before the data blocklet there), the
// lookup of each blocklet's first, middle and last byte, and offsets
// inside a blocklet or past the end.
TEST(MemoryEngineParsedOps, TheBlockletAtEachOffsetAndTheLookupOfEachByte) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string tar = tar_stream(8, 20000, 72);
  const std::string tail = data_of(200000, 73);
  std::vector<Owned> blocklets = e.parse(tar, 3);
  u64 meta = 0;
  for (const Owned& o : blocklets) meta += (o.record.flags & ZN_BLOCKLET_META_DATA) ? 1 : 0;
  ASSERT_GT(meta, 0u);
  zn::parsed_store_port* ps = e.create();
  for (Owned& o : blocklets) ASSERT_EQ(text_of(ps->add_blocklet_matched(o.get(), true)), "");
  EXPECT_EQ(ps->get_blocklet_count(), blocklets.size());
  const u64 end_of_tar = ps->get_offset();
  EXPECT_EQ(end_of_tar, tar.size());
  u64 added = 0;
  ASSERT_EQ(text_of(ps->store_data(tail.data(), tail.size(), &added)), "");
  std::vector<Owned> segment = e.parse(tail, 1, end_of_tar);
  EXPECT_EQ(added, segment.size());
  blocklets.insert(blocklets.end(), segment.begin(), segment.end());
  EXPECT_EQ(ps->get_blocklet_count(), blocklets.size());

  for (size_t i = 0; i < blocklets.size(); i++) {
    SCOPED_TRACE(i);
    const zn_parsed_blocklet& want = blocklets[i].record;
    const u64 at = blocklets[i].offset;
    bool found = false, more = false;
    zn_parsed_blocklet got{};
    ASSERT_EQ(text_of(ps->find_blocklet(at, want.unfiltered_length, &found, &more, &got)), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(std::memcmp(got.hash.bytes, want.hash.bytes, want.hash.width), 0);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.flags & ZN_BLOCKLET_META_DATA, want.flags & ZN_BLOCKLET_META_DATA);
    EXPECT_EQ(got.data, nullptr);
    EXPECT_NE(got.cluster, 0u);
    EXPECT_EQ(more, want.unfiltered_length == 0);
    if (want.unfiltered_length == 0) continue;
    const u64 n = want.unfiltered_length;
    for (u64 byte : {at, at + n / 2, at + n - 1}) {
      u64 number = 0, start = 0;
      ASSERT_TRUE(ps->lookup(byte, &number, &start)) << byte;
      EXPECT_EQ(number, i) << byte;
      EXPECT_EQ(start, at) << byte;
    }
    if (n > 1) {
      EXPECT_EQ(text_of(ps->find_blocklet(at + 1, n - 1, &found, &more, &got)),
                "8: Blocklet does not start at given offset.");
      EXPECT_FALSE(found);
    }
  }
  const u64 end = ps->get_offset();
  u64 number = 9, start = 9;
  EXPECT_FALSE(ps->lookup(end, &number, &start));
  EXPECT_EQ(number + start, 0u);
  bool found = true, more = true;
  zn_parsed_blocklet got{};
  EXPECT_EQ(text_of(ps->find_blocklet(end, 0, &found, &more, &got)), "");
  EXPECT_FALSE(found);
  // A refused offset leaves the store usable.
  EXPECT_FALSE(ps->is_done());
  std::string bytes = tar + tail;
  EXPECT_TRUE(e.retrieve(e.finish(ps)) == bytes);
}

// The offset moves only to where it is: back is overwriting, forward a
// hole; both refused with the store unchanged, and the next add lands at
// the end.
TEST(MemoryEngineParsedOps, SetOffsetThenAdd) {
  Library library;
  Engine e({"BLOBTag=HashOfHashes"});
  const std::string data = data_of(300000, 74);
  std::vector<Owned> blocklets = e.parse(data, 1);
  ASSERT_GE(blocklets.size(), 3u);
  zn::parsed_store_port* ps = e.create();
  ASSERT_EQ(text_of(ps->add_blocklet(blocklets[0].get())), "");
  const u64 end = ps->get_offset();
  EXPECT_EQ(text_of(ps->set_offset(end)), "");
  EXPECT_EQ(text_of(ps->set_offset(end - 1)), "7: Store does not support overwriting data.");
  EXPECT_EQ(text_of(ps->set_offset(end + 1)).substr(0, 2), "7:");
  EXPECT_EQ(ps->get_offset(), end);
  EXPECT_FALSE(ps->is_done());
  for (size_t i = 1; i < blocklets.size(); i++)
    ASSERT_EQ(text_of(ps->add_blocklet(blocklets[i].get())), "");
  u64 number = 0, start = 0;
  ASSERT_TRUE(ps->lookup(end, &number, &start));
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(start, end);
  const std::string tag = e.finish(ps);
  EXPECT_EQ(e.store_stream(data), tag);
}

// Blocklets added by the synthetic cluster numbers a match gave: the same
// BLOB again. A wrong cluster is code 6 and leaves the store usable;
// tolerated, the blocklet is taken and the BLOB marked corrupt, a mark the
// caller cannot clear. One the store never held is refused even then.
TEST(MemoryEngineParsedOps, AddsInTheClustersAMatchNamed) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string data = data_of(400000, 75);
  const std::string first = e.store_stream(data);
  std::vector<Owned> blocklets = e.parse(data, 1);
  std::vector<zn_parsed_blocklet> records;
  for (Owned& o : blocklets) records.push_back(o.get());
  std::vector<zn::match_entry> entries(records.size());
  zn::match_port* match = nullptr;
  ASSERT_EQ(e.session()->create_match(&match), 0u);
  ASSERT_EQ(match->match(records.data(), records.size(), entries.data()), 0u);
  match->destroy();
  zn::parsed_store_port* ps = e.create();
  u64 count = 0;
  for (size_t i = 0; i < records.size(); i++) {
    ASSERT_EQ(entries[i].answer, zn::match_answer::present);
    zn_parsed_blocklet r = records[i];
    r.data = nullptr;
    u64 added = 0;
    ASSERT_EQ(text_of(ps->add_cluster_blocklets(&r, 1, entries[i].cluster, false, &added)), "");
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(ps->get_blocklet_count(), ++count);
  }
  EXPECT_EQ(ps->get_blob_flags(), 0u);
  EXPECT_EQ(e.finish(ps), first);
  zn::blob_properties held;
  ASSERT_EQ(e.session()->find_blob(reinterpret_cast<const u8*>(first.data()), &held), 0u);
  EXPECT_EQ(held.reference_count, 2u);

  zn_parsed_blocklet wrong = records[0];
  wrong.data = nullptr;
  const std::string never_bytes = data_of(5000, 76);
  Owned never{blocklets[0].record, never_bytes};
  never.record.hash.bytes[0] ^= 0xFF;
  never.record.data = nullptr;
  const u32 other = entries[0].cluster + 1;
  ps = e.create();
  u64 added = 9;
  const std::string refused = text_of(ps->add_cluster_blocklets(&wrong, 1, other, false, &added));
  EXPECT_EQ(refused.substr(0, 2), "6:") << refused;
  EXPECT_NE(refused.find("Cluster " + std::to_string(other) + " does not contain blocklet: '"),
            std::string::npos);
  EXPECT_NE(refused.find("BLOB or blocklet data is missing or corrupt."), std::string::npos);
  EXPECT_EQ(added, 0u);
  EXPECT_FALSE(ps->is_done());
  EXPECT_EQ(ps->get_blocklet_count(), 0u);
  EXPECT_EQ(text_of(ps->add_cluster_blocklets(&never.record, 1, other, true, &added)).substr(0, 2),
            "6:");
  EXPECT_EQ(ps->get_blob_flags(), 0u);
  ASSERT_EQ(text_of(ps->add_cluster_blocklets(&wrong, 1, other, true, &added)), "");
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(ps->get_blob_flags(), u32{zn::ZN_BLOB_FLAG_CORRUPT});
  // The store's own mark is not the caller's to clear.
  ASSERT_EQ(text_of(ps->set_blob_flag(zn::ZN_BLOB_FLAG_CORRUPT, false)), "");
  EXPECT_EQ(ps->get_blob_flags(), u32{zn::ZN_BLOB_FLAG_CORRUPT});
  EXPECT_EQ(text_of(ps->cancel()), "");
  ps->destroy();
}

// Header flags set while storing, the BLOB being stored, and the finished
// BLOB keeping them: marked corrupt, it refuses a reference increment.
TEST(MemoryEngineParsedOps, BlobFlagsAndTheBlobBeingStored) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string data = data_of(100000, 77);
  zn::parsed_store_port* ps = e.create(3);
  u64 added = 0;
  ASSERT_EQ(text_of(ps->store_data(data.data(), data.size(), &added)), "");
  zn::blob_properties blob;
  ASSERT_EQ(text_of(ps->get_blob(&blob)), "");
  EXPECT_EQ(blob.reference_count, 3u);
  EXPECT_EQ(blob.length, data.size());
  EXPECT_EQ(blob.header_flags, 0u);
  ASSERT_EQ(text_of(ps->set_blob_flag(0x8, true)), "");
  ASSERT_EQ(text_of(ps->set_blob_flag(zn::ZN_BLOB_FLAG_CORRUPT, true)), "");
  ASSERT_EQ(text_of(ps->set_blob_flag(0x8, false)), "");
  EXPECT_EQ(ps->get_blob_flags(), u32{zn::ZN_BLOB_FLAG_CORRUPT});
  ASSERT_EQ(text_of(ps->get_blob(&blob)), "");
  EXPECT_EQ(blob.header_flags, u32{zn::ZN_BLOB_FLAG_CORRUPT});
  const std::string tag = e.finish(ps);
  zn::blob_properties held;
  ASSERT_EQ(e.session()->find_blob(reinterpret_cast<const u8*>(tag.data()), &held), 0u);
  EXPECT_EQ(held.header_flags, u32{zn::ZN_BLOB_FLAG_CORRUPT});
  EXPECT_EQ(held.reference_count, 3u);
  EXPECT_EQ(text_of(e.session()->increment_reference_count(reinterpret_cast<const u8*>(tag.data()),
                                                           1, false, false, false, nullptr))
                .substr(0, 2),
            "6:");
}

}  // namespace sim_memory_engine_parsed_ops_test
}  // namespace
