// The in-memory engine's sessions and streams: BLOBs stored in uneven
// pieces come back byte for byte, the same data twice is one BLOB and no
// new blocklets, the three tag algorithms, the data shift, range writes of
// a corrupt source, unknown tags, seeks and the asynchronous retrieve.
#include "tools/appliance/sim_memory_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/api/mivo2.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/engine/zn_engine.h"
#include "zarnel/settings/zn_settings.h"
#include "tools/appliance/blockstore_sim_testing.h"
#include "tools/appliance/sim_memory_engine_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_memory_engine_test {

// Drives the in-memory engine through its public ports and compares what comes back with bytes and
// hashes computed apart from it. Each test declares a Library first and its Engine after it, so
// the engine is destroyed before the library. Engine::store() pushes data through a whole store
// stream and returns the tag, which retrieve() and find() then take to read the BLOB or its
// properties. Expected failures go through code_of(), which turns an error stack into a code and
// frees it; digest() gives the reference hashes.
struct Library : vexa_test::Library {
  Library() : vexa_test::Library("sim_memory_engine_test") {}
};

const char kRoot[] = "/sim/stores/srv1/";

constexpr auto data_of = vexa_test::xorshift64_data;

// Takes an error stack: its code (0 for none) and its messages.
u32 code_of(u64 es, std::string* text = nullptr) {
  // Code and messages are taken before es_free() below, as the stack is gone after it. `text` is
  // cleared even on success, so a string reused over several calls never shows an earlier message.
  const u32 code = es != 0 ? es_code(es) : 0;
  if (text != nullptr) {
    text->clear();
    for (u64 i = 0; es != 0 && i < es_count(es); i++) *text += es_message(es, i);
  }
  if (es != 0) es_free(es);
  return code;
}

// One engine with one opened pool and a session on it.
class Engine : public vexa_test::EngineSession {
 public:
  explicit Engine(const std::vector<std::string>& settings) : EngineSession(settings, kRoot) {}

  // Stores `data` in pieces of the given sizes (cycled) with a shift;
  // the tag, or "" on failure. *unique gets the operation's new bytes.
  std::string store(const std::string& data, const std::vector<size_t>& pieces = {1 << 20},
                    u32 shift = 0, u64* unique = nullptr) {
    // Apart from the shift, the options keep their defaults, so the stream is built as one made
    // from `{}`.
    zn::store_stream_options options;
    options.filter_argument = shift;
    zn::store_stream_port* st = nullptr;
    EXPECT_EQ(session_->create_store_stream(options, nullptr, &st), 0u);
    size_t at = 0;
    for (size_t k = 0; at < data.size(); k++) {
      // The last piece is cut to what is left: 10 bytes in pieces {3, 4} are written as 3, 4 and
      // 3. An empty `data` writes nothing and goes straight to the finish.
      const size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
      EXPECT_EQ(st->write(data.data() + at, n), 0u);
      at += n;
      EXPECT_EQ(st->tell(), at);
    }
    EXPECT_EQ(st->flush(), 0u);
    std::string tag(width(), '\0');
    const u64 es = st->finish(reinterpret_cast<u8*>(tag.data()));
    // code_of() frees the stack, so from here on `es` may only be compared with 0, as the return
    // below does.
    EXPECT_EQ(code_of(es), 0u);
    EXPECT_TRUE(st->is_finished());
    zn_operation_statistics stats;
    zn_operation_statistics_initialise(&stats);
    EXPECT_EQ(st->operation_statistics(&stats), 0u);
    // The input figure is the stream's length, which counts bytes as they were written, held
    // blocklets included; the unique figure below counts just what this stream added.
    EXPECT_EQ(stats.input, data.size());
    if (unique != nullptr) *unique = stats.unique_before;
    st->destroy();
    return es == 0 ? tag : "";
  }

  // The BLOB of a tag read in pieces of the given sizes (cycled).
  std::string retrieve(const std::string& tag, const std::vector<size_t>& pieces = {1 << 20}) {
    zn::retrieve_stream_port* rs = nullptr;
    EXPECT_EQ(
        session_->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 1, nullptr, &rs),
        0u);
    if (rs == nullptr) return "";
    std::string out;
    for (size_t k = 0; !rs->at_end(); k++) {
      std::string piece(pieces[k % pieces.size()], '\0');
      u64 got = 0;
      EXPECT_EQ(rs->read(piece.data(), piece.size(), &got), 0u);
      out.append(piece, 0, got);
      // A read that gives nothing before at_end() turns true ends the loop, so a faulty stream
      // fails the comparison in the caller instead of hanging the test.
      if (got == 0) break;
    }
    // Starts at 1 so that the 0 expected below has to come from the read itself.
    u64 got = 1;
    char byte;
    EXPECT_EQ(rs->read(&byte, 1, &got), 0u);  // at the end: nothing more
    EXPECT_EQ(got, 0u);
    rs->destroy();
    return out;
  }

  zn::blob_properties find(const std::string& tag) {
    zn::blob_properties p;
    EXPECT_EQ(session_->find_blob(reinterpret_cast<const u8*>(tag.data()), &p), 0u);
    return p;
  }
};

// The reference for tags: one hash over the whole string, made without any engine. The output is
// sized from the hash id, 16 bytes for MD5.
std::string digest(u32 id, const std::string& bytes) {
  std::string out(sg_width_of(id), '\0');
  signature* s = sg_create(id);
  sg_whole(s, bytes.data(), bytes.size(), out.data());
  sg_destroy(s);
  return out;
}

// The piece sizes are odd, tiny and large on purpose, so that reads and writes end at unrelated
// places, and the odd total length leaves a short last piece. Each tag setting gets an engine of
// its own, so no case finds blocklets held from another.
TEST(MemoryEngineStreams, UnevenPiecesComeBackByteForByte) {
  Library library;
  struct Case {
    const char* tag_setting;
    std::vector<size_t> write_pieces;
    std::vector<size_t> read_pieces;
  };
  // The single read size of the second case, 4 MiB, is more than the whole BLOB of 3 MiB and 11
  // bytes: one read has to return the smaller count.
  const Case cases[] = {
      {"BLOBTag=Hash", {1, 4093, 65539, 7, 1 << 20}, {3, 100000, 1 << 16}},
      {"BLOBTag=HashOfHashes", {1 << 20, 13, 32769}, {1 << 22}},
      {"BLOBTag=Sequence", {777, 5}, {4096, 1, 12345}},
  };
  const std::string data = data_of((3 << 20) + 11, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag_setting);
    Engine e({c.tag_setting});
    const std::string tag = e.store(data, c.write_pieces);
    ASSERT_EQ(tag.size(), e.width());
    EXPECT_TRUE(e.retrieve(tag, c.read_pieces) == data);
    const zn::blob_properties p = e.find(tag);
    EXPECT_EQ(p.reference_count, 1u);
    EXPECT_EQ(p.length, data.size());
    EXPECT_EQ(p.header_flags, 0u);
    EXPECT_EQ(p.lookup_flags, 0u);
    EXPECT_GT(e.engine().blocklet_count(kRoot), 0u);
  }
}

// Cuts are made by content, never by where a write ended: the same data
// in other pieces is the same BLOB, a second reference, no new blocklets.
TEST(MemoryEngineStreams, SameDataTwiceAddsAReferenceAndNoBlocklets) {
  Library library;
  Engine e({});
  const std::string data = data_of((2 << 20) + 3, 2);
  u64 unique = 0;
  const std::string tag = e.store(data, {1 << 20}, 0, &unique);
  // The first store finds an empty engine and the generated data has no repeated blocklets, so
  // each byte counts as new.
  EXPECT_EQ(unique, data.size());
  const u64 blocklets = e.engine().blocklet_count(kRoot);
  // The sizes cycle as 1, 999 and 65553. The stream holds bytes back until it has a full parser
  // window or the tag is asked for, so these write ends reach neither the cuts nor the tag.
  EXPECT_EQ(e.store(data, {1, 999, 65536 + 17}, 0, &unique), tag);
  EXPECT_EQ(unique, 0u);
  EXPECT_EQ(e.engine().blocklet_count(kRoot), blocklets);
  EXPECT_EQ(e.engine().blob_count(kRoot), 1u);
  EXPECT_EQ(e.find(tag).reference_count, 2u);

  // A stream cancelled, or dropped unfinished, leaves nothing behind.
  const std::string other = data_of(1 << 20, 3);
  // In the first round destroy() follows an explicit cancel(), so cancelling twice must do no
  // harm; in the second destroy() alone has to drop the work. The bytes come from another seed
  // than the stored data, so a blocklet left behind would raise the count.
  for (bool cancel : {true, false}) {
    zn::store_stream_port* st = nullptr;
    ASSERT_EQ(e.session()->create_store_stream({}, nullptr, &st), 0u);
    ASSERT_EQ(st->write(other.data(), other.size()), 0u);
    if (cancel) {
      EXPECT_EQ(st->cancel(), 0u);
    }
    st->destroy();
    EXPECT_EQ(e.engine().blocklet_count(kRoot), blocklets);
  }
}

// Sessions of one store on several threads share its BLOBs and
// blocklets: two stores of the same data at once are one BLOB with two
// references over one set of blocklets.
TEST(MemoryEngineStreams, ConcurrentSessionsShareTheStore) {
  Library library;
  Engine e({});
  const std::string data = data_of(3 << 20, 9);
  // Each thread writes just its own element of `tags` and `lengths`, and the test reads them after
  // the joins, so no lock is needed.
  std::string tags[2];
  u64 lengths[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      zn::session_port* s = nullptr;
      // A failed step leaves this thread's tag empty instead of asserting, since an ASSERT would
      // leave just the lambda. The checks after the joins catch it: tags[0] must not be empty and
      // tags[1] must equal it.
      if (e.pool()->begin_session(nullptr, &s) != 0) return;
      zn::store_stream_port* st = nullptr;
      if (s->create_store_stream({}, nullptr, &st) == 0) {
        // The odd step keeps writes off round boundaries: 3145728 bytes make 31 writes of 100003
        // and a last one of 45635.
        for (size_t at = 0; at < data.size(); at += 100003) {
          if (u64 es = st->write(data.data() + at, std::min<size_t>(100003, data.size() - at)))
            es_free(es);
        }
        tags[i].assign(s->tag_width(), '\0');
        if (st->finish(reinterpret_cast<u8*>(tags[i].data())) != 0) tags[i].clear();
        lengths[i] = st->length();
        st->destroy();
      }
      EXPECT_EQ(s->end(), 0u);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(tags[0].empty());
  EXPECT_EQ(tags[0], tags[1]);
  EXPECT_EQ(lengths[0], data.size());
  EXPECT_EQ(e.find(tags[0]).reference_count, 2u);
  EXPECT_EQ(e.engine().blob_count(kRoot), 1u);
  // One more store, now with nothing running beside it, must add no blocklet: the racing streams
  // left a complete set that later stores can find.
  const u64 blocklets = e.engine().blocklet_count(kRoot);
  EXPECT_EQ(e.store(data), tags[0]);
  EXPECT_EQ(e.engine().blocklet_count(kRoot), blocklets);
  EXPECT_TRUE(e.retrieve(tags[0]) == data);
}

// Recomputes tags outside the engine where the algorithm allows it. The blocks give each setting a
// new engine, so the blocklet counts start from nothing and sequence numbers from 1.
TEST(MemoryEngineStreams, TagAlgorithms) {
  Library library;
  const std::string data = data_of(200000, 4);
  {
    Engine e({"BLOBTag=Hash"});
    // With this setting the tag is the plain MD5 of the bytes, whatever the blocklets or the
    // 5000-byte writes.
    EXPECT_EQ(e.store(data, {5000}), digest(SG_MD5, data));
  }
  {
    // The blocklets of the default parser (Flex5, 8 KiB to 32 KiB), cut
    // from the whole data at once.
    Engine e({"BLOBTag=HashOfHashes"});
    blocklet_parser* parser =
        blocklet_parser_create(blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5));
    ASSERT_EQ(blocklet_parser_set_lengths(parser, 8192, 16384, 32768), 0u);
    std::string hashes;
    size_t cuts = 0;
    for (size_t at = 0; at < data.size(); cuts++) {
      const u64 n = blocklet_parser_parse(parser, data.data() + at, data.size() - at);
      // Digests are joined in stream order, 16 bytes for each cut. The tag is then the MD5 of that
      // string, so a single cut in another place would change it.
      hashes += digest(SG_MD5, data.substr(at, n));
      at += n;
    }
    blocklet_parser_destroy(parser);
    // A cut is at most 32768 bytes, so 200000 bytes need at least 7. The check makes sure the
    // comparison covers many blocklets and not one or two.
    EXPECT_GT(cuts, 5u);
    EXPECT_EQ(e.store(data, {5000}), digest(SG_MD5, hashes));
    // Equal counts also mean that no two of these blocklets are alike, since a repeated one would
    // be held once.
    EXPECT_EQ(e.engine().blocklet_count(kRoot), cuts);
  }
  {
    Engine e({"BLOBTag=HashOfHashes", "HashFunction=sha256"});
    // The tag takes the width of the chosen hash function: 32 bytes for SHA-256 where MD5 gives
    // 16.
    EXPECT_EQ(e.store(data).size(), 32u);
  }
  {
    // Sequence tags: four zero bytes, sub-tree 0, then 1, 2, ... (both
    // big-endian); the same data twice is two BLOBs sharing blocklets.
    Engine e({"BLOBTag=Sequence"});
    const std::string first = e.store(data);
    const u64 blocklets = e.engine().blocklet_count(kRoot);
    EXPECT_EQ(first, std::string(15, '\0') + '\x01');
    EXPECT_EQ(e.store(data), std::string(15, '\0') + '\x02');
    EXPECT_EQ(e.engine().blob_count(kRoot), 2u);
    EXPECT_EQ(e.engine().blocklet_count(kRoot), blocklets);
  }
}

// The shift is added to little-endian words counted from the BLOB's
// start, also when a write ends in the middle of a word.
TEST(MemoryEngineStreams, ShiftCountsWordsFromTheBlobStart) {
  Library library;
  struct Case {
    u32 shift;
    std::vector<size_t> pieces;
    std::string in;
    std::string out;
  };
  // In the first case the word 0x0001 becomes 0x0002 and the lone third byte stays as it is,
  // having no partner. In the second 0xFFFF + 1 wraps to 0 with no carry into a next word. In the
  // third the writes hold 1, 3 and 1 bytes: 01 waits for 00, then 07 FF is the word 0xFF07 and
  // becomes 0xFF08, stored as 08 FF, and the last FF stays.
  const Case cases[] = {
      {1, {3}, std::string("\x01\x00\x07", 3), std::string("\x02\x00\x07", 3)},
      {1, {2}, "\xFF\xFF", std::string("\x00\x00", 2)},
      {1,
       {1, 3, 1},
       std::string("\x01\x00\x07\xFF\xFF", 5),
       std::string("\x02\x00\x08\xFF\xFF", 5)},
      {0x10001, {1}, std::string("\x01\x00", 2), std::string("\x02\x00", 2)},  // low 16 bits
      {0, {1}, "ab", "ab"},
  };
  Engine e({"BLOBTag=Hash"});
  for (const Case& c : cases) {
    const std::string tag = e.store(c.in, c.pieces, c.shift);
    EXPECT_EQ(e.retrieve(tag), c.out);
    // The tag covers the shifted bytes as they are stored and read back, not the bytes the caller
    // handed in.
    EXPECT_EQ(tag, digest(SG_MD5, c.out));
  }
}

// Follows one stream through three refused ranges and then two accepted ones, to show that a
// refusal leaves it usable and that the corrupt mark passes from the source to the new BLOB.
TEST(MemoryEngineStreams, RangeWriteOfACorruptSource) {
  Library library;
  Engine e({});
  const std::string source = data_of(100000, 5);
  const std::string source_tag = e.store(source);
  ASSERT_TRUE(e.engine().mark_corrupt(kRoot, source_tag));
  EXPECT_EQ(e.find(source_tag).header_flags, zn::ZN_BLOB_FLAG_CORRUPT);
  const u8* src = reinterpret_cast<const u8*>(source_tag.data());
  const std::string head = data_of(20000, 6);

  zn::store_stream_port* st = nullptr;
  ASSERT_EQ(e.session()->create_store_stream({}, nullptr, &st), 0u);
  ASSERT_EQ(st->write(head.data(), head.size()), 0u);
  // Both results start with values the call must not leave: write_blob_range() sets them to 0 and
  // false before its first check, so they are valid after a refusal too.
  u64 written = 9;
  bool corrupt = true;
  std::string text;
  EXPECT_EQ(code_of(st->write_blob_range(src, 10, 50000, false, &written, &corrupt), &text), 6u);
  EXPECT_EQ(text, "Source BLOB is corrupt.");
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(corrupt);
  // A refused range adds nothing to the length. The head's bytes were already handed to the parser
  // as a finished run, which is harmless, as the next accepted range would end the run there
  // anyway.
  EXPECT_EQ(st->length(), head.size());
  // Refused ranges change nothing.
  EXPECT_EQ(code_of(st->write_blob_range(src, 99999, 2, true, &written, &corrupt), &text), 8u);
  // 99999 + 2 is 100001, one byte past the source. The range is refused as a whole, not shortened
  // to the byte that exists.
  EXPECT_NE(text.find("Segment offset is 99999, length is 2. Source BLOB length is 100000."),
            std::string::npos)
      << text;
  const std::string unknown(e.width(), '\x5A');
  EXPECT_EQ(code_of(st->write_blob_range(reinterpret_cast<const u8*>(unknown.data()), 0, 1, true,
                                         &written, &corrupt)),
            5u);

  // The same range as the first refused one; the difference is that the caller now accepts corrupt
  // data, and is told of it through `corrupt`.
  ASSERT_EQ(st->write_blob_range(src, 10, 50000, true, &written, &corrupt), 0u);
  EXPECT_EQ(written, 50000u);
  EXPECT_TRUE(corrupt);
  // Length 0: the rest of the source.
  ASSERT_EQ(st->write_blob_range(src, 99000, 0, true, &written, &corrupt), 0u);
  // The source has 100000 bytes, so from 99000 on there are 1000.
  EXPECT_EQ(written, 1000u);
  ASSERT_EQ(st->write("tail", 4), 0u);
  // 50000 and 1000 bytes of ranges plus 4 of the tail make 51004, so ranges count in the length
  // just as written bytes do.
  EXPECT_EQ(st->length(), head.size() + 51004);
  std::string tag(e.width(), '\0');
  ASSERT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
  st->destroy();

  const std::string expected = head + source.substr(10, 50000) + source.substr(99000) + "tail";
  EXPECT_TRUE(e.retrieve(tag, {777}) == expected);
  const zn::blob_properties p = e.find(tag);
  // No call marks the new BLOB: the flag comes with the ranges it took from the marked source.
  EXPECT_EQ(p.header_flags, zn::ZN_BLOB_FLAG_CORRUPT);
  EXPECT_EQ(p.length, expected.size());
}

// A range of a sound source reads back, and rehashing the BLOB finds its
// tag; a marked BLOB fails the check.
TEST(MemoryEngineStreams, CheckHashAfterARangeWrite) {
  Library library;
  Engine e({});
  const std::string source = data_of(200000, 7);
  const std::string source_tag = e.store(source);
  zn::store_stream_port* st = nullptr;
  ASSERT_EQ(e.session()->create_store_stream({}, nullptr, &st), 0u);
  // These four bytes form a run of their own, since the parser is restarted at the range, and the
  // range starts at offset 5, away from the source's beginning. The tag therefore depends on where
  // the pieces were joined, which is what check_hash() has to reproduce below.
  ASSERT_EQ(st->write("head", 4), 0u);
  u64 written = 0;
  bool corrupt = true;
  ASSERT_EQ(st->write_blob_range(reinterpret_cast<const u8*>(source_tag.data()), 5, 150000, false,
                                 &written, &corrupt),
            0u);
  EXPECT_FALSE(corrupt);
  std::string tag(e.width(), '\0');
  ASSERT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
  st->destroy();
  EXPECT_TRUE(e.retrieve(tag) == "head" + source.substr(5, 150000));

  // The source is checked as well, to show that taking a range from it changed nothing in it.
  for (const std::string& t : {tag, source_tag}) {
    zn::retrieve_stream_port* rs = nullptr;
    ASSERT_EQ(
        e.session()->create_retrieve_stream(reinterpret_cast<const u8*>(t.data()), 0, nullptr, &rs),
        0u);
    EXPECT_EQ(rs->check_hash(nullptr), 0u);
    EXPECT_FALSE(rs->test_blob_flag(zn::ZN_BLOB_FLAG_CORRUPT));
    rs->destroy();
  }
  ASSERT_TRUE(e.engine().mark_corrupt(kRoot, source_tag));
  zn::retrieve_stream_port* rs = nullptr;
  ASSERT_EQ(e.session()->create_retrieve_stream(reinterpret_cast<const u8*>(source_tag.data()), 0,
                                                nullptr, &rs),
            0u);
  EXPECT_TRUE(rs->test_blob_flag(zn::ZN_BLOB_FLAG_CORRUPT));
  // Its bytes are still those that passed the check above; the mark alone makes it fail.
  EXPECT_EQ(code_of(rs->check_hash(nullptr)), 6u);
  rs->destroy();
}

// What the real store refuses, the stand-in refuses too.
TEST(MemoryEngineStreams, RangeWriteRefusals) {
  Library library;
  struct Case {
    const char* tag_setting;
    u32 shift;
    const char* text;
  };
  // The tag type is checked before the shift, so the second case needs a tag type that takes
  // ranges, or it would get the first message. The source is stored in both cases, which rules out
  // the unknown-tag error.
  const Case cases[] = {
      {"BLOBTag=Hash", 0,
       "Writing another BLOB's data is not supported with the current BLOB tag type."},
      {"BLOBTag=HashOfHashes", 3,
       "Writing another BLOB's data is not supported with data shifting."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag_setting);
    Engine e({c.tag_setting});
    const std::string source_tag = e.store("source bytes");
    zn::store_stream_options options;
    options.filter_argument = c.shift;
    zn::store_stream_port* st = nullptr;
    ASSERT_EQ(e.session()->create_store_stream(options, nullptr, &st), 0u);
    u64 written = 0;
    bool corrupt = false;
    std::string text;
    EXPECT_EQ(code_of(st->write_blob_range(reinterpret_cast<const u8*>(source_tag.data()), 0, 4,
                                           false, &written, &corrupt),
                      &text),
              7u);
    EXPECT_EQ(text, c.text);
    st->destroy();
  }
}

TEST(MemoryEngineStreams, UnknownTagIsCodeFive) {
  Library library;
  Engine e({});
  // The message below prints the tag as upper-case hex, two digits a byte, so a 16-byte tag gives
  // AB sixteen times.
  const std::string tag(e.width(), '\xAB');
  zn::blob_properties p;
  std::string text;
  EXPECT_EQ(code_of(e.session()->find_blob(reinterpret_cast<const u8*>(tag.data()), &p), &text),
            5u);
  EXPECT_EQ(text, "BLOB ABABABABABABABABABABABABABABABAB is not in the zarnel.");
  zn::retrieve_stream_port* rs = nullptr;
  EXPECT_EQ(code_of(e.session()->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 0,
                                                        nullptr, &rs)),
            5u);
  // A failed create hands out no stream, so there is nothing to destroy here.
  EXPECT_EQ(rs, nullptr);
}

// The two kinds of stream differ: a store stream takes just its current end as a seek target,
// while a retrieve stream moves freely within the BLOB, its end included.
TEST(MemoryEngineStreams, SeekRulesAndWritesAfterTheTag) {
  Library library;
  Engine e({});
  zn::store_stream_port* st = nullptr;
  ASSERT_EQ(e.session()->create_store_stream({}, nullptr, &st), 0u);
  ASSERT_EQ(st->write("0123456789", 10), 0u);
  struct Case {
    u64 offset;
    u32 code;
  };
  // The length is 10, so 9 and 0 fail for going back and 11 for leaving a gap; 10 is accepted and
  // does nothing. tell() stays at 10 after each, refused or not.
  for (const Case& c : {Case{10, 0}, Case{9, 7}, Case{0, 7}, Case{11, 7}}) {
    EXPECT_EQ(code_of(st->seek(c.offset)), c.code) << c.offset;
    EXPECT_EQ(st->tell(), 10u);
  }
  // The tag before the end is the tag of the finish; no writes after it.
  std::string early(e.width(), '\0');
  std::string tag(e.width(), '\0');
  // Asking for the tag parses the held bytes as the last ones and fixes the tag. That is why the
  // write after it is refused and why finish() has nothing to recompute.
  ASSERT_EQ(st->get_tag(reinterpret_cast<u8*>(early.data())), 0u);
  EXPECT_EQ(code_of(st->write("x", 1)), 7u);
  ASSERT_EQ(st->finish(reinterpret_cast<u8*>(tag.data())), 0u);
  EXPECT_EQ(tag, early);
  st->destroy();

  zn::retrieve_stream_port* rs = nullptr;
  ASSERT_EQ(
      e.session()->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 0, nullptr, &rs),
      0u);
  EXPECT_EQ(rs->length(), 10u);
  // Offset 10 is the end and allowed, 11 is one past it and gives code 8. The order matters: the
  // last seek, to 3, sets the place where the read below starts.
  for (const Case& c : {Case{7, 0}, Case{10, 0}, Case{11, 8}, Case{3, 0}}) {
    EXPECT_EQ(code_of(rs->seek(c.offset)), c.code) << c.offset;
  }
  char buffer[16];
  u64 got = 0;
  // 16 bytes are asked for, but from offset 3 of 10 there are 7.
  ASSERT_EQ(rs->read(buffer, sizeof buffer, &got), 0u);  // past the end: the smaller count
  EXPECT_EQ(std::string(buffer, got), "3456789");
  EXPECT_TRUE(rs->at_end());
  rs->destroy();
}

// Requests complete in issue order; a cancelled one with 10017.
TEST(MemoryEngineStreams, AsynchronousRetrieve) {
  Library library;
  Engine e({});
  const std::string data = data_of(300000, 8);
  const std::string tag = e.store(data);
  zn::retrieve_stream_port* rs = nullptr;
  ASSERT_EQ(
      e.session()->create_retrieve_stream(reinterpret_cast<const u8*>(tag.data()), 1, nullptr, &rs),
      0u);
  std::vector<u8> buffers[3];
  zn::retrieve_request requests[3];
  // The first two ranges overlap, which is allowed as each has its own buffer. The third begins 10
  // bytes before the end, so it must come back short.
  const u64 offsets[3] = {0, 1000, 299990};
  zn::retrieve_request* list[3];
  for (int i = 0; i < 3; i++) {
    buffers[i].assign(70000, 0);
    requests[i].blob_offset = offsets[i];
    requests[i].length = 65536;
    // The data goes in 4 bytes after the buffer's start, so 65536 + 4 = 65540 of the 70000 bytes
    // are used at most. The requests and buffers must outlive the loop below, which gets these
    // same pointers back.
    requests[i].buffer = zn::stream_buffer{buffers[i].data(), 70000, 4};
    list[i] = &requests[i];
  }
  ASSERT_EQ(rs->issue(list, 3), 0u);
  // Cancelled after the issue, which is also when its token is used. The request is not taken out
  // of the line: it still comes back second, with an error in place of data.
  EXPECT_EQ(rs->cancel(requests[1].token), 0u);
  for (int i = 0; i < 3; i++) {
    zn::retrieve_request* r = nullptr;
    ASSERT_EQ(rs->next(1000, &r), 0u);
    ASSERT_EQ(r, &requests[i]);
    if (i == 1) {
      EXPECT_EQ(code_of(r->error), 10017u);
      continue;
    }
    EXPECT_EQ(r->error, 0u);
    // 65536 for the first request and 300000 - 299990 = 10 for the third.
    const u64 n = std::min<u64>(65536, data.size() - offsets[i]);
    EXPECT_EQ(r->data_length, n);
    EXPECT_EQ(std::memcmp(buffers[i].data() + 4, data.data() + offsets[i], n), 0);
  }
  zn::retrieve_request* r = nullptr;
  // All three were handed back, so with nothing outstanding next() reports an error.
  EXPECT_EQ(code_of(rs->next(0, &r)), 8u);
  rs->destroy();
}

// An operation does not nest: the second start fails with 10010 and the first stays open, so one
// finish closes it.
TEST(MemoryEngineStreams, SessionOperationsAndStatistics) {
  Library library;
  Engine e({});
  EXPECT_EQ(e.session()->operation_start(ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE, ZN_ACCESS_WAIT),
            0u);
  EXPECT_TRUE(e.session()->in_operation());
  EXPECT_EQ(code_of(e.session()->operation_start(ZN_ACCESS_SHARED_WRITE, ZN_OPERATION_NONE,
                                                 ZN_ACCESS_WAIT)),
            10010u);
  EXPECT_EQ(e.session()->operation_finish(), 0u);
  EXPECT_FALSE(e.session()->in_operation());
  EXPECT_EQ(e.session()->add_statistic(4, 100), 0u);
  EXPECT_EQ(e.session()->add_statistic(4, -30), 0u);
  // Statistics add signed deltas, 100 - 30 = 70, and one never touched reads as 0.
  EXPECT_EQ(e.engine().statistic(kRoot, 4), 70);
  EXPECT_EQ(e.engine().statistic(kRoot, 5), 0);

  // A pool not open begins no session.
  zn::pool_port* closed = nullptr;
  // A second pool object on the same root. That the session's pool is open does not help it: being
  // open belongs to the object, not to the root.
  ASSERT_EQ(e.engine().create_pool(kRoot, nullptr, &closed), 0u);
  zn::session_port* s = nullptr;
  EXPECT_EQ(code_of(closed->begin_session(nullptr, &s)), 10010u);
  EXPECT_EQ(s, nullptr);
  closed->destroy();
}

}  // namespace sim_memory_engine_test
}  // namespace

namespace {
namespace sim_memory_engine_test {

// Queries of a stored, an empty, a corrupt and an unknown tag, each counted
// as a BLOB query.
TEST(MemoryEngineQueries, FiguresOfStoredAndUnknownTags) {
  Library library;
  Engine e({});
  const std::string data = data_of((1 << 20) + 5, 7);
  const std::string tag = e.store(data);
  // The second store is what gives this BLOB the two references expected in the table.
  EXPECT_EQ(e.store(data), tag);
  // No bytes still make a BLOB with a tag and one reference, but it has no blocklets and so no
  // clusters to report.
  const std::string empty = e.store("");
  const std::string unknown(e.width(), '\x03');
  ASSERT_TRUE(e.engine().mark_corrupt(kRoot, empty));
  struct Case {
    std::string tag;
    u32 references;
    u64 length;
    u32 flags;
    bool clusters;
  } cases[] = {
      {tag, 2, data.size(), 0, true},
      {empty, 1, 0, zn::ZN_BLOB_FLAG_CORRUPT, false},
      {unknown, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const u8* bytes = reinterpret_cast<const u8*>(c.tag.data());
    zn::blob_query q;
    ASSERT_EQ(e.session()->query_blob(bytes, &q), 0u);
    EXPECT_EQ(q.reference_count, c.references);
    EXPECT_EQ(q.length, c.length);
    EXPECT_EQ(q.flags, c.flags);
    // Expected for the unknown tag too, which a query answers with success and zero figures where
    // find_blob() would fail.
    EXPECT_EQ(q.last_value, ~u64{0});
    if (c.clusters) {
      EXPECT_GE(q.unique_clusters, 1u);
      EXPECT_GE(q.lowest_cluster, 1u);
      // Distinct clusters cannot outnumber the span they lie in: from 3 to 5 there are at most 3.
      EXPECT_GE(q.highest_cluster - q.lowest_cluster + 1, q.unique_clusters);
    } else {
      EXPECT_EQ(q.unique_clusters + q.lowest_cluster + q.highest_cluster, 0u);
    }
    bool exists = false;
    // Starts at 1 so that the 0 expected for the empty and the unknown tag must be written by the
    // call. `exists` is what tells these two apart.
    u64 length = 1;
    ASSERT_EQ(e.session()->query_blob_length(bytes, &exists, &length), 0u);
    EXPECT_EQ(exists, c.references != 0);
    EXPECT_EQ(length, c.length);
  }
  // Three tags with two queries each, one for the figures and one for the length, make 6; the
  // stores add none.
  EXPECT_EQ(e.engine().statistic(kRoot, ZN_STAT_OP_QUERY_BLOB_COUNT), 6);
}

}  // namespace sim_memory_engine_test
}  // namespace

namespace {
namespace sim_memory_engine_test {

// The flip hook changes one byte of one BLOB's own copy: the BLOB no
// longer hashes to its tag, while another BLOB sharing its blocklets comes
// back whole.
TEST(MemoryEngineQueries, FlipChangesOnlyTheBlobsOwnCopy) {
  Library library;
  Engine e({"BLOBTag=Hash"});
  const std::string data = data_of(1 << 20, 9);
  const std::string tag = e.store(data);
  // Begins with the same bytes, so it can share blocklets with the first BLOB; a flip made in a
  // shared blocklet would show in this one too.
  const std::string longer = e.store(data + "tail");
  // A tag that is not stored changes nothing and returns 0, where the stored one below returns 1.
  EXPECT_EQ(e.engine().flip_everywhere(std::string(e.width(), '\x07')), 0u);
  EXPECT_EQ(e.engine().flip_everywhere(tag), 1u);
  const std::string back = e.retrieve(tag);
  ASSERT_EQ(back.size(), data.size());
  size_t differ = 0;
  // Each differing byte adds 1. The sizes were asserted equal first, so the index stays inside
  // `back`.
  for (size_t i = 0; i < data.size(); i++) differ += back[i] != data[i];
  EXPECT_EQ(differ, 1u);
  EXPECT_EQ(e.retrieve(longer), data + "tail");
  for (const std::string* t : {&tag, &longer}) {
    zn::retrieve_stream_port* rs = nullptr;
    ASSERT_EQ(e.session()->create_retrieve_stream(reinterpret_cast<const u8*>(t->data()), 0,
                                                  nullptr, &rs),
              0u);
    // The loop goes over pointers so that the address tells which BLOB is being checked: the
    // changed one must fail with code 6 and the longer one pass.
    EXPECT_EQ(code_of(rs->check_hash(nullptr)), t == &tag ? 6u : 0u);
    rs->destroy();
  }
  // The flip sets no corrupt flag, unlike mark_corrupt(), so the damage shows up just when the
  // bytes are hashed again.
  EXPECT_EQ(e.find(tag).header_flags, 0u);
}

}  // namespace sim_memory_engine_test
}  // namespace
