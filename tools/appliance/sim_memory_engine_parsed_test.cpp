// The in-memory engine's parsed side: a stream stored through a store
// stream and through a parsed store (as the ZNP4 target stores it) gives
// the same blocklets and tag either way round; matches with their test
// hooks; compressed blocklets; reference increments; parsed retrieval;
// stitches; cancel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "tools/appliance/sim_memory_engine.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_memory_engine_parsed_test {

// Every test declares this before its Engine, so it is destroyed after it.
struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_memory_engine_parsed_test") {}
};

// The store root the Engine sessions use; the counts and hooks asked of the engine must name the
// same one.
const char kRoot[] = "/sim/stores/parsed/";

// The same size and seed give the same bytes, so a test can make the data again instead of keeping
// it.
constexpr auto data_of = vexa_test::xorshift64_data;

using vexa_test::tar_stream;

// Reads the code before freeing the error and gives 0 for success. The error is used up: it must
// not be touched afterwards.
u32 code_of(u64 es) {
  const u32 code = es != 0 ? es_code(es) : 0;
  if (es != 0) es_free(es);
  return code;
}

// A parsed blocklet with its own copy of its bytes.
struct Owned {
  // Its data pointer is out of date once the parser's buffer moves or the struct is copied, so
  // tests that pass a record on go through get(), which points it at this copy's bytes.
  zn_parsed_blocklet record;
  std::string bytes;
  const zn_parsed_blocklet& get() {
    // No bytes gives a null pointer, so a record that came without data goes on without data.
    record.data = bytes.empty() ? nullptr : reinterpret_cast<const u8*>(bytes.data());
    return record;
  }
};

// A session on one store with the given settings, plus the round trips the tests share: cut a
// stream, store it either way and read it back.
class Engine : public vexa_test::EngineSession {
 public:
  explicit Engine(const std::vector<std::string>& settings) : EngineSession(settings, kRoot) {}

  // Cuts a stream as a ZNP4 client does, with the store's settings.
  std::vector<Owned> parse(const std::string& stream, u8 filter_type) {
    zn_blob_parser* p = nullptr;
    EXPECT_EQ(
        zn_blob_parser_create(pool_->settings(), nullptr, 0, nullptr, filter_type, nullptr, &p),
        0u);
    const u64 window = zn_blob_parser_buffer_size(pool_->settings());
    std::vector<Owned> out;
    std::string buffer;
    u64 at = 0;
    // The same windowed loop as the parsed store's store_data(): fill up to one window, take the
    // blocklets, keep the unconsumed tail.
    for (;;) {
      const u64 carried = buffer.size();
      const u64 fresh = std::min<u64>(window - carried, stream.size() - at);
      buffer.append(stream, at, fresh);
      at += fresh;
      // An empty stream is final at once, and the parser still runs one time.
      const bool final = at == stream.size();
      EXPECT_EQ(zn_blob_parser_parse(p, reinterpret_cast<const u8*>(buffer.data()), carried, fresh,
                                     final),
                0u);
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(p, &b) == 1) {
        // The bytes are copied out here because the erase below shifts the window they were parsed
        // from.
        Owned o{b, b.data != nullptr ? std::string(reinterpret_cast<const char*>(b.data), b.length)
                                     : std::string()};
        out.push_back(o);
      }
      buffer.erase(0, zn_blob_parser_get_consumed(p));
      if (final) break;
    }
    zn_blob_parser_destroy(p);
    return out;
  }

  // The piece is just the size of a write and must not affect the blocklets or the tag. Empty data
  // makes no write at all, and the finish then gives the tag of empty data.
  std::string store_stream(const std::string& data, u32 filter_type, size_t piece = 100000) {
    zn::store_stream_options options;
    options.filter_type = filter_type;
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(session_->create_store_stream(options, nullptr, &st), 0u);
    for (size_t at = 0; at < data.size(); at += piece)
      EXPECT_EQ(st->write(data.data() + at, std::min(piece, data.size() - at)), 0u);
    std::string tag(width(), '\0');
    EXPECT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
    st->destroy();
    return tag;
  }

  // Stores blocklets through a parsed store as the menu server does:
  // match, then by hash what is present and with data what is not. The
  // tag it settles; *sent the blocklets that needed data.
  std::string store_parsed(std::vector<Owned>& blocklets, u64* sent = nullptr) {
    // These records point into the bytes of the caller's blocklets, which must stay unchanged
    // until the store is finished.
    std::vector<zn_parsed_blocklet> records;
    for (Owned& o : blocklets) records.push_back(o.get());
    std::vector<zn::match_entry> entries(records.size());
    zn::match_port* match = nullptr;
    EXPECT_EQ(session_->create_match(&match), 0u);
    EXPECT_EQ(match->match(records.data(), records.size(), entries.data()), 0u);
    match->destroy();
    zn::parsed_store_port* ps = nullptr;
    EXPECT_EQ(session_->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
    u64 with_data = 0;
    // Blocklets go in one at a time, in stream order, because the BLOB is the sequence of adds;
    // sending the present ones first would build another BLOB.
    for (size_t i = 0; i < records.size(); i++) {
      if (entries[i].answer == zn::match_answer::present) {
        zn_parsed_blocklet r = records[i];
        // The cluster comes from the match answer, as the parsed record was cut without knowing
        // the store.
        r.cluster = entries[i].cluster;
        u64 added = 0;
        EXPECT_EQ(ps->add_hashes(&r, 1, &added), 0u);
        EXPECT_EQ(added, 1u);
      } else {
        // Every answer other than present takes this path, so flagged, unchecked and colliding
        // blocklets are sent with data just like missing ones.
        EXPECT_EQ(ps->add_blocklet_matched(records[i], false), 0u);
        with_data++;
      }
    }
    std::string tag(width(), '\0');
    // The store works out the tag first and is then finished under that same tag.
    EXPECT_EQ(ps->get_tag(reinterpret_cast<u8*>(tag.data())), 0u);
    EXPECT_EQ(ps->finish(reinterpret_cast<const u8*>(tag.data())), 0u);
    EXPECT_TRUE(ps->is_done());
    ps->destroy();
    if (sent != nullptr) *sent = with_data;
    return tag;
  }

  std::string retrieve(const std::string& tag) {
    zn::retrieve_stream_port* rs = nullptr;
    EXPECT_EQ(
        session_->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 1, nullptr, &rs),
        0u);
    // The expectation above has already failed the test; returning here avoids using a null
    // stream.
    if (rs == nullptr) return "";
    std::string out(rs->length(), '\0');
    u64 got = 0;
    EXPECT_EQ(rs->read(out.data(), out.size(), &got), 0u);
    // Cut to the bytes really read, so a short read shows up as a mismatch instead of being hidden
    // by zeros.
    out.resize(got);
    EXPECT_EQ(rs->check_hash(nullptr), 0u);
    rs->destroy();
    return out;
  }
};

// Either way round, with and without meta-data: one tag, no blocklet
// entered twice, no data asked for the second time, the BLOB read back
// byte for byte.
TEST(MemoryEngineParsed, StreamAndParsedStoresOfOneStreamAgree) {
  Library library;
  const std::string random = data_of(700000, 1);
  const std::string tar = tar_stream(30, 60000, 2);
  // Makes sure the tar stream is large enough for the filtered cases to mean something.
  ASSERT_GT(tar.size(), 100000u);
  struct Case {
    const char* name;
    const char* tag_setting;
    const std::string* data;
    u32 filter_type;
  } cases[] = {
      {"Hash, random", "BLOBTag=Hash", &random, 1},
      {"HashOfHashes, random", "BLOBTag=HashOfHashes", &random, 1},
      {"Hash, tar filtered", "BLOBTag=Hash", &tar, 3},
      {"HashOfHashes, tar filtered", "BLOBTag=HashOfHashes", &tar, 3},
  };
  for (const Case& c : cases) {
    for (bool stream_first : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (stream_first ? ", stream first" : ", parsed first"));
      // A new engine for each combination, so the counts below start from an empty store.
      Engine e({c.tag_setting});
      std::vector<Owned> blocklets = e.parse(*c.data, static_cast<u8>(c.filter_type));
      // Filter type 3 must yield meta-data blocklets and type 1 none; otherwise the tar cases
      // would test the same path as the random ones.
      bool meta = false;
      for (const Owned& o : blocklets) meta = meta || (o.record.flags & ZN_BLOCKLET_META_DATA);
      EXPECT_EQ(meta, c.filter_type == 3);
      std::string first, second;
      u64 sent = 0;
      if (stream_first) {
        first = e.store_stream(*c.data, c.filter_type);
        const u64 held = e.engine().blocklet_count(kRoot);
        second = e.store_parsed(blocklets, &sent);
        // All blocklets are held already, so the match finds every one and none needs its data;
        // the count of held blocklets stays put.
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(e.engine().blocklet_count(kRoot), held);
      } else {
        first = e.store_parsed(blocklets, &sent);
        EXPECT_GT(sent, 0u);
        const u64 held = e.engine().blocklet_count(kRoot);
        // An odd write size, so the writes do not line up with those of the other order.
        second = e.store_stream(*c.data, c.filter_type, 77777);
        EXPECT_EQ(e.engine().blocklet_count(kRoot), held);
      }
      EXPECT_EQ(first, second);
      EXPECT_EQ(e.engine().blob_count(kRoot), 1u);
      zn::blob_properties p;
      ASSERT_EQ(e.session()->find_blob(reinterpret_cast<const u8*>(first.data()), &p), 0u);
      // One reference from each of the two stores, on a single BLOB.
      EXPECT_EQ(p.reference_count, 2u);
      EXPECT_EQ(p.length, c.data->size());
      EXPECT_TRUE(e.retrieve(first) == *c.data);
    }
  }
}

// A tar-filtered BLOB read in windows: the headers go back between the
// stretches of data wherever a window starts or ends (inside a header,
// across one, across several, at the end, past it), and every window is
// the stored stream's bytes.
TEST(MemoryEngineParsed, WindowsOfAFilteredBlobAreTheStreamsBytes) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string tar = tar_stream(30, 60000, 3);
  const std::string tag = e.store_stream(tar, 3);
  const u64 size = tar.size();
  struct Window {
    const char* name;
    u64 offset;
    u64 length;
  } const windows[] = {
      {"whole", 0, size},
      {"inside the first header", 100, 300},
      {"from inside a header into its data", 300, 1000},
      {"across several headers", 511, 200000},
      {"the last bytes", size - 700, 700},
      {"past the end", size - 10, 100},
      {"at the end", size, 10},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.name);
    // A filler value, so bytes that the read should have written but did not differ from the
    // stream.
    std::string out(w.length, '\x55');
    uint64_t got = 0;
    ASSERT_TRUE(e.engine().read_blob_anywhere(tag, w.offset, w.length,
                                              reinterpret_cast<unsigned char*>(out.data()), &got));
    // The offset is clamped because substr throws beyond the end, and the length is cut off there:
    // size - 10 with 100 asked gives 10 bytes, and an offset of size gives none.
    const std::string expected = tar.substr(std::min(w.offset, size), w.length);
    ASSERT_EQ(got, expected.size());
    EXPECT_TRUE(out.substr(0, got) == expected);
  }
}

// BLOBTag Hash: the tag is the hash of the bytes however the blocklets
// came: new ones (hashed beside the transfer), held ones in an order no
// stored BLOB has (hashed at the tag), a mix of both.
TEST(MemoryEngineParsed, AHashTagIsTheHashOfTheBytes) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string a = data_of(300000, 13);
  const std::string b = data_of(200000, 14);
  // Just the first data set is stored, so its blocklets are held and those of the second are new.
  e.store_stream(a, 1);
  std::vector<Owned> held = e.parse(a, 1);
  std::vector<Owned> fresh = e.parse(b, 1);
  ASSERT_GE(held.size(), 3u);
  struct Case {
    const char* name;
    std::vector<Owned> blocklets;
  } cases[] = {
      {"held, reordered", {held[2], held[0], held[1]}},
      {"new then held", {fresh[0], held[1], fresh[1]}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    // The expected BLOB is the blocklets' bytes joined in the order they are added.
    for (const Owned& o : c.blocklets) bytes += o.bytes;
    const std::string tag = e.store_parsed(c.blocklets);
    signature* md5 = sg_create(SG_MD5);
    // An MD5 digest is 16 bytes, the same as this store's tag.
    std::string expected(16, '\0');
    sg_whole(md5, bytes.data(), bytes.size(), expected.data());
    sg_destroy(md5);
    EXPECT_EQ(tag, expected);
    EXPECT_TRUE(e.retrieve(tag) == bytes);
  }
}

TEST(MemoryEngineParsed, MatchAnswersAndTheirTestHooks) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string data = data_of(300000, 3);
  e.store_stream(data, 1);
  std::vector<Owned> held = e.parse(data, 1);
  std::vector<Owned> fresh = e.parse(data_of(100000, 4), 1);
  ASSERT_GE(held.size(), 4u);
  // The checks below go by position: 0, 1, 3 and 4 are held, 2 is new and 5 is the pattern added
  // next.
  std::vector<zn_parsed_blocklet> records = {held[0].get(), held[1].get(), fresh[0].get(),
                                             held[2].get(), held[3].get()};
  // A pattern placeholder: present in no cluster, whatever its hash.
  zn_parsed_blocklet pattern = fresh[1].get();
  pattern.flags |= ZN_BLOCKLET_PATTERN;
  pattern.pattern = 0x41414141;
  records.push_back(pattern);

  zn::match_port* match = nullptr;
  ASSERT_EQ(e.session()->create_match(&match), 0u);
  std::vector<zn::match_entry> entries(records.size());
  // The caller's own present answer (another menu brings the data) stays.
  entries[1] = zn::match_entry{zn::match_answer::present, 77};
  // Armed for one blocklet, the hook goes to entry 0, the first one looked up and found; entry 3
  // is then answered normally.
  ASSERT_TRUE(e.engine().set_match_hook(kRoot, zn::match_answer::flagged, 1));
  ASSERT_EQ(match->match(records.data(), records.size(), entries.data()), 0u);
  EXPECT_EQ(entries[0].answer, zn::match_answer::flagged);
  // A flagged answer keeps the cluster it was found in, whereas the unchecked one below is given
  // cluster 0.
  EXPECT_GE(entries[0].cluster, 1u);
  EXPECT_EQ(entries[1].cluster, 77u);
  EXPECT_EQ(entries[2].answer, zn::match_answer::missing);
  EXPECT_EQ(entries[2].cluster, 0u);
  EXPECT_EQ(entries[3].answer, zn::match_answer::present);
  EXPECT_GE(entries[3].cluster, 1u);
  EXPECT_EQ(entries[5].answer, zn::match_answer::present);
  EXPECT_EQ(entries[5].cluster, 0u);

  ASSERT_TRUE(e.engine().set_match_hook(kRoot, zn::match_answer::unchecked, 1));
  // Fresh entries, so entry 1 is looked up this time instead of keeping its preset answer.
  std::vector<zn::match_entry> again(records.size());
  ASSERT_EQ(match->match(records.data(), records.size(), again.data()), 0u);
  EXPECT_EQ(again[0].answer, zn::match_answer::unchecked);
  EXPECT_EQ(again[0].cluster, 0u);
  EXPECT_EQ(again[1].answer, zn::match_answer::present);  // the hook is spent
  match->destroy();

  // A lost blocklet is "not found", no error; the next add finds it.
  ASSERT_TRUE(e.engine().lose_matched(kRoot, 1));
  zn::parsed_store_port* ps = nullptr;
  ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
  // A value the call must overwrite, so that the 0 checked below comes from the store.
  u64 added = 9;
  ASSERT_EQ(ps->add_hashes(records.data(), 2, &added), 0u);
  // The loss hits the first of the two, and the batch stops there although the second is held.
  EXPECT_EQ(added, 0u);
  ASSERT_EQ(ps->add_hashes(records.data(), 2, &added), 0u);
  EXPECT_EQ(added, 2u);
  // A blocklet the store never held is not found either.
  ASSERT_EQ(ps->add_hashes(&records[2], 1, &added), 0u);
  EXPECT_EQ(added, 0u);
  // The failed lookups left nothing behind: the offset is the sum of the two blocklets that were
  // added.
  EXPECT_EQ(ps->get_offset(), held[0].record.length + held[1].record.length);
  ps->destroy();
  EXPECT_FALSE(e.engine().lose_matched("/no/such/root/", 1));
}

// A hash held under another length names two contents: a collision, for
// as long as the other length is held, whatever is entered after it.
TEST(MemoryEngineParsed, AHashUnderAnotherLengthIsACollision) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string bytes = data_of(300, 12);
  // A made-up hash shared by records of 100, 200 and 300 bytes gives a collision without having to
  // find a real one.
  const u8 hash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto blocklet = [&](u64 length) {
    zn_parsed_blocklet b;
    zn_parsed_blocklet_initialise_checked(&b, reinterpret_cast<const u8*>(bytes.data()), length, 0,
                                          length, length, 0, 0, 0, hash, 16);
    return b;
  };
  auto answer = [&](u64 length) {
    zn::match_port* match = nullptr;
    EXPECT_EQ(e.session()->create_match(&match), 0u);
    const zn_parsed_blocklet b = blocklet(length);
    // A new entry for each question, because one already marked present would not be looked up
    // again.
    zn::match_entry entry;
    EXPECT_EQ(match->match(&b, 1, &entry), 0u);
    match->destroy();
    return entry.answer;
  };
  EXPECT_EQ(answer(100), zn::match_answer::missing);
  zn::parsed_store_port* ps = nullptr;
  ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
  ASSERT_EQ(ps->add_blocklet_matched(blocklet(100), false), 0u);
  // The parsed store is still open here: its blocklets are visible to matches as soon as they are
  // added, before any finish.
  EXPECT_EQ(answer(100), zn::match_answer::present);
  EXPECT_EQ(answer(200), zn::match_answer::collision);
  ASSERT_EQ(ps->add_blocklet_matched(blocklet(200), false), 0u);
  EXPECT_EQ(answer(200), zn::match_answer::present);
  // Both 100 and 200 are now held under the hash; a third length still collides.
  EXPECT_EQ(answer(300), zn::match_answer::collision);
  ps->destroy();
}

TEST(MemoryEngineParsed, ACompressedBlockletIsStoredPlain) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  std::string text;
  while (text.size() < 200000) text += "words that compress well, again and again. ";
  std::vector<Owned> blocklets = e.parse(text, 1);
  ASSERT_GE(blocklets.size(), 2u);
  zn::parsed_store_port* ps = nullptr;
  ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
  u64 compressed = 0;
  for (Owned& o : blocklets) {
    // A copy of the record is compressed, so the parsed original keeps its plain bytes.
    zn_parsed_blocklet b = o.get();
    // These buffers last for one turn of the loop, so the add must be done with them by the time
    // it returns.
    std::vector<u8> work(b.length + 4), out(b.length + 36);
    ASSERT_EQ(zn_parsed_blocklet_compress(&b, COMPRESS_LZ_JB, 2, work.data(), work.size(),
                                          out.data(), out.size()),
              0u);
    if (b.flags & ZN_BLOCKLET_COMPRESSED) compressed++;
    ASSERT_EQ(ps->add_blocklet(b), 0u);
  }
  // Guards the test itself: without one compressed blocklet, the decompression path would not have
  // run.
  EXPECT_GT(compressed, 0u);
  std::string tag(e.width(), '\0');
  ASSERT_EQ(ps->get_tag(reinterpret_cast<u8*>(tag.data())), 0u);
  ASSERT_EQ(ps->finish(reinterpret_cast<const u8*>(tag.data())), 0u);
  zn::parsed_store_summary summary;
  ASSERT_EQ(ps->get_summary(&summary), 0u);
  EXPECT_EQ(summary.b, blocklets.size());
  // Statistics asked after the finish still count the whole input (they
  // read 0 once the BLOB had moved into the store).
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  ASSERT_EQ(ps->operation_statistics(&stats), 0u);
  // The input is counted in plain bytes, not in the compressed bytes that were sent.
  EXPECT_EQ(stats.input, text.size());
  ps->destroy();
  EXPECT_TRUE(e.retrieve(tag) == text);
}

TEST(MemoryEngineParsed, ReferenceIncrements) {
  Library library;
  {
    Engine e({"BLOBTag=Hash"});
    const std::string tag = e.store_stream(data_of(50000, 5), 1);
    const u8* t = reinterpret_cast<const u8*>(tag.data());
    zn_operation_statistics stats;
    zn_operation_statistics_initialise(&stats);
    ASSERT_EQ(e.session()->increment_reference_count(t, 3, false, false, false, &stats), 0u);
    // Three more references count as 3 * 50000 = 150000 bytes of input, none of them unique.
    EXPECT_EQ(stats.input, 3 * 50000u);
    EXPECT_EQ(stats.unique_before, 0u);
    zn::blob_properties p;
    ASSERT_EQ(e.session()->find_blob(t, &p), 0u);
    // One reference from the stream's finish and three from the increment.
    EXPECT_EQ(p.reference_count, 4u);
    ASSERT_TRUE(e.engine().mark_corrupt(kRoot, tag));
    EXPECT_EQ(code_of(e.session()->increment_reference_count(t, 1, false, false, false, nullptr)),
              u32{ZN_ERROR_CORRUPTION});
    // The same call with its third argument true goes through on a BLOB marked corrupt.
    EXPECT_EQ(e.session()->increment_reference_count(t, 1, true, false, false, nullptr), 0u);
    const std::string unknown(e.width(), '\x5a');
    EXPECT_EQ(code_of(e.session()->increment_reference_count(
                  reinterpret_cast<const u8*>(unknown.data()), 1, false, false, false, nullptr)),
              u32{ZN_ERROR_BLOB_NOT_FOUND});
  }
  {
    // With this tag setting the increment is refused even though the BLOB is there.
    Engine e({"BLOBTag=Sequence"});
    const std::string tag = e.store_stream(data_of(50000, 5), 1);
    EXPECT_EQ(code_of(e.session()->increment_reference_count(
                  reinterpret_cast<const u8*>(tag.data()), 1, false, false, false, nullptr)),
              u32{ZN_ERROR_NOT_SUPPORTED});
  }
}

TEST(MemoryEngineParsed, ParsedRetrievalGivesBlockletsAndTheirData) {
  Library library;
  Engine e({"BLOBTag=HashOfHashes"});
  const std::string tar = tar_stream(10, 40000, 7);
  const std::string tag = e.store_stream(tar, 3);
  // Cutting the same stream with the same settings and filter type gives the blocklets the
  // retrieval should return.
  std::vector<Owned> expected = e.parse(tar, 3);
  zn::parsed_retrieval_port* pr = nullptr;
  ASSERT_EQ(e.session()->create_parsed_retrieval(reinterpret_cast<const u8*>(tag.data()), ~0ull,
                                                 true, &pr),
            0u);
  ASSERT_EQ(pr->blocklet_count(), expected.size());
  EXPECT_EQ(pr->length(), tar.size());
  // One slot more than needed, so a surplus blocklet would show in the count instead of being cut
  // off.
  std::vector<zn_parsed_blocklet> got(expected.size() + 1);
  u64 n = 0;
  ASSERT_EQ(pr->get_blocklets(got.size(), got.data(), &n), 0u);
  ASSERT_EQ(n, expected.size());
  // Sums the blocklets' own lengths, which is what the buffer must hold, and not their unfiltered
  // lengths.
  u64 total = 0;
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(got[i].length, expected[i].record.length);
    EXPECT_EQ(got[i].flags & ZN_BLOCKLET_META_DATA,
              expected[i].record.flags & ZN_BLOCKLET_META_DATA);
    EXPECT_EQ(got[i].unfiltered_length, expected[i].record.unfiltered_length);
    EXPECT_TRUE(zn_blocklet_hash_is_equal(&got[i].hash, &expected[i].record.hash));
    total += got[i].length;
  }
  // Their bytes in two jobs; the second asks for one blocklet too many
  // for its buffer.
  std::vector<u8> buffer(total);
  u64 job1 = 0, job2 = 0, count = 0;
  ASSERT_EQ(pr->start_job(buffer.data(), buffer.size(), got.data(), n, ~0ull, &job1), 0u);
  // One byte too small for the first blocklet. The job still starts, and the error is reported by
  // the wait.
  std::vector<u8> small(got[0].length - 1);
  ASSERT_EQ(pr->start_job(small.data(), small.size(), got.data(), 1, ~0ull, &job2), 0u);
  ASSERT_EQ(pr->wait_job(job1, &count), 0u);
  EXPECT_EQ(count, n);
  for (size_t i = 0; i < n; i++) {
    // After the wait, the records point at their bytes, so they can be compared one by one with
    // the parsed copies.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[i].data), got[i].length),
              expected[i].bytes);
  }
  EXPECT_EQ(code_of(pr->wait_job(job2, &count)), u32{ZN_ERROR_INVALID_ARGUMENT});
  // The first wait used the job up, so its number is no longer known.
  EXPECT_EQ(code_of(pr->wait_job(job2, &count)), u32{ZN_ERROR_INVALID_ARGUMENT});  // gone
  pr->destroy();
}

TEST(MemoryEngineParsed, StitchesCancelsAndATagHeldBefore) {
  Library library;
  {
    Engine e({"BLOBTag=HashOfHashes"});
    const std::string a = data_of(200000, 8);
    const std::string source = e.store_stream(a, 1);
    std::vector<Owned> head = e.parse(data_of(60000, 9), 1);
    zn::parsed_store_port* ps = nullptr;
    ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
    for (Owned& o : head) ASSERT_EQ(ps->add_blocklet_matched(o.get(), false), 0u);
    u64 stitched = 0;
    // Starts as true so that the false checked below must have been written by the call.
    bool corrupt = true;
    ASSERT_EQ(ps->stitch(reinterpret_cast<const u8*>(source.data()), 1000, 50001, false, &stitched,
                         &corrupt),
              0u);
    EXPECT_EQ(stitched, 50001u);
    EXPECT_FALSE(corrupt);
    // 60000 bytes of blocklets and a range of 50001 put the end at 110001.
    EXPECT_EQ(ps->get_offset(), 60000u + 50001u);
    // Starts at the last byte of a 200000-byte source and asks for 2, one more than there is. The
    // refusal does not end the store, which is finished below.
    EXPECT_EQ(code_of(ps->stitch(reinterpret_cast<const u8*>(source.data()), 199999, 2, false,
                                 &stitched, &corrupt)),
              u32{ZN_ERROR_INVALID_ARGUMENT});
    std::string tag(e.width(), '\0');
    ASSERT_EQ(ps->get_tag(reinterpret_cast<u8*>(tag.data())), 0u);
    ASSERT_EQ(ps->finish(reinterpret_cast<const u8*>(tag.data())), 0u);
    // Once finished, the BLOB belongs to the store and a cancel comes too late.
    EXPECT_EQ(code_of(ps->cancel()), u32{ZN_ERROR_CALL_ORDER});
    ps->destroy();
    // The range starts and ends at arbitrary bytes of the source, so reading back must respect its
    // offset and length exactly.
    EXPECT_TRUE(e.retrieve(tag) == data_of(60000, 9) + a.substr(1000, 50001));
  }
  {
    // BLOBTag Hash cannot stitch; a cancelled store leaves no blocklet.
    Engine e({"BLOBTag=Hash"});
    const std::string source = e.store_stream(data_of(100000, 10), 1);
    const u64 held = e.engine().blocklet_count(kRoot);
    zn::parsed_store_port* ps = nullptr;
    ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
    u64 stitched = 0;
    bool corrupt = false;
    // The refusal leaves the parsed store usable: the adds below go into the same one.
    EXPECT_EQ(code_of(ps->stitch(reinterpret_cast<const u8*>(source.data()), 0, 10, false,
                                 &stitched, &corrupt)),
              u32{ZN_ERROR_NOT_SUPPORTED});
    std::vector<Owned> other = e.parse(data_of(80000, 11), 1);
    // Passes true where the other tests pass false; the in-memory store treats both alike.
    for (Owned& o : other) ASSERT_EQ(ps->add_blocklet_matched(o.get(), true), 0u);
    // Adding alone raises the count, which gives the cancel something to undo.
    EXPECT_GT(e.engine().blocklet_count(kRoot), held);
    ASSERT_EQ(ps->cancel(), 0u);
    EXPECT_TRUE(ps->is_done());
    ps->destroy();
    EXPECT_EQ(e.engine().blocklet_count(kRoot), held);

    // Finishing under a tag held before adds references, not a copy; an
    // empty store takes the tag of empty data.
    ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
    // The tag is the caller's choice here. The store has no blocklets, yet finishing under the
    // source's tag must leave the source as it was.
    ASSERT_EQ(ps->finish(reinterpret_cast<const u8*>(source.data())), 0u);
    ps->destroy();
    zn::blob_properties p;
    ASSERT_EQ(e.session()->find_blob(reinterpret_cast<const u8*>(source.data()), &p), 0u);
    EXPECT_EQ(p.reference_count, 2u);
    // Still the source's length: the BLOB held before is kept and the empty one is dropped.
    EXPECT_EQ(p.length, 100000u);
    ASSERT_EQ(e.session()->create_parsed_store(zn::parsed_store_options{}, &ps), 0u);
    std::string empty(e.width(), '\0');
    // Asks for the tag without a single add. This store is never finished, so its destroy() ends
    // it.
    ASSERT_EQ(ps->get_tag(reinterpret_cast<u8*>(empty.data())), 0u);
    EXPECT_EQ(empty, e.store_stream("", 1));
    ps->destroy();
  }
}

}  // namespace sim_memory_engine_parsed_test
}  // namespace
