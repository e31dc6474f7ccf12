// A bounded fuzz of reading back filtered BLOBs whose meta-data blocklets a
// peer damaged: a tar stream is cut with the tar filter, one meta-data
// blocklet is mutated (bytes flipped, a record's offset, length or magic
// changed, the blocklet cut short or lengthened) and given the digest of
// its new bytes, so the store takes it as sound, and the BLOB is stored
// through the local parsed-store port as a peer's blocklets are. The
// retrieve stream then gives the BLOB's length in bytes, or code 6, and a
// stitch of the whole BLOB into another gives a copy that reads back the
// same, or code 6; never an assertion, a crash or a hang. Fixed seeds, two hundred cases: cheap
// enough for the AddressSanitizer tree (the suite's name keeps it out of
// the ThreadSanitizer one: it runs on one thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "halvex/datapath/hx_signature.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine_parsed.h"
#include "zarnel/filter/zn_filter_testing.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/store/zn_parsed_store_testing.h"

namespace {
namespace zn_retrieve_stream_fuzz_test {

using zn_parsed_store_testing::Bytes;
using zn_parsed_store_testing::text_of;

// A parsed blocklet with bytes of its own.
struct Owned {
  zn_parsed_blocklet record;
  Bytes bytes;
};

class RetrieveStreamFuzz : public zn_parsed_store_testing::Rig {
 protected:
  bool real_store() const override { return true; }
  void configure(zn_settings* s) override {
    zn_settings_set_integer(s, ZN_SETTING_MinimumBlockletLength, 1024);
    zn_settings_set_integer(s, ZN_SETTING_MeanBlockletLength, 2048);
    zn_settings_set_integer(s, ZN_SETTING_MaximumBlockletLength, 8192);
    zn_settings_set_integer(s, ZN_SETTING_MinimumFilterBlockletLength, 4096);
    zn_settings_set_integer(s, ZN_SETTING_BlockletBufferSize, 4096);
    zn_settings_set_integer(s, ZN_SETTING_RetrieveStreamBufferSize, 128 * 1024);
  }

  // The stream cut by the tar filter with the pool's settings.
  std::vector<Owned> parse(const Bytes& stream) {
    zn_blob_parser* p = nullptr;
    EXPECT_EQ(text_of(zn_blob_parser_create(pool_->settings, nullptr, 0, nullptr, 3, nullptr, &p)),
              "");
    const u64 window = zn_blob_parser_buffer_size(pool_->settings);
    std::vector<Owned> out;
    Bytes buffer;
    u64 at = 0;
    for (bool final = false; !final;) {
      const u64 carried = buffer.size();
      const u64 fresh = std::min<u64>(window - carried, stream.size() - at);
      buffer.insert(buffer.end(), stream.begin() + static_cast<i64>(at),
                    stream.begin() + static_cast<i64>(at + fresh));
      at += fresh;
      final = at == stream.size();
      EXPECT_EQ(text_of(zn_blob_parser_parse(p, buffer.data(), carried, fresh, final)), "");
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(p, &b) == 1)
        out.push_back({b, b.data != nullptr ? Bytes(b.data, b.data + b.length) : Bytes()});
      buffer.erase(buffer.begin(),
                   buffer.begin() + static_cast<i64>(zn_blob_parser_get_consumed(p)));
    }
    zn_blob_parser_destroy(p);
    return out;
  }

  // Gives the meta-data blocklet new bytes and their digest.
  void rehash(Owned* o) {
    signature* s = sg_create(zn_settings_get_hash_function(pool_->settings));
    Bytes digest(sg_get_width(s));
    sg_whole(s, o->bytes.data(), o->bytes.size(), digest.data());
    sg_destroy(s);
    zn_parsed_blocklet_initialise_checked(&o->record, nullptr, o->bytes.size(), 0, o->bytes.size(),
                                          0, o->record.flags, 0, 0, digest.data(), digest.size());
  }

  // Stores the blocklets as a peer's through the parsed-store port; the
  // tag, or empty when the port refused them.
  Bytes store(std::vector<Owned>& blocklets) {
    zn::parsed_store_port* ps = nullptr;
    EXPECT_EQ(text_of(port()->create_parsed_store(zn::parsed_store_options{}, &ps)), "");
    if (ps == nullptr) return {};
    u64 es = 0;
    for (Owned& o : blocklets) {
      o.record.data = o.bytes.empty() ? nullptr : o.bytes.data();
      es = ps->add_blocklet_matched(o.record, true);
      if (es != 0) break;
    }
    Bytes tag(zn_zarnel_get_tag_width(pool_));
    if (es == 0) es = ps->get_tag(tag.data());
    if (es == 0) es = ps->finish(tag.data());
    if (es != 0) {
      es_free(es);
      if (!ps->is_done()) zn_parsed_store_testing::code_of(ps->cancel());
      tag.clear();
    }
    ps->destroy();
    return tag;
  }

  // Stitches the whole of the BLOB `source` into a new BLOB through the
  // parsed-store port: its tag, or empty with the failure's code in
  // *code (the new store cancelled).
  Bytes stitch(const Bytes& source, u32* code) {
    zn::parsed_store_port* ps = nullptr;
    *code = zn_parsed_store_testing::code_of(
        port()->create_parsed_store(zn::parsed_store_options{}, &ps));
    if (ps == nullptr) return {};
    u64 stitched = 0;
    bool source_corrupt = false;
    u64 es = ps->stitch(source.data(), 0, 0, false, &stitched, &source_corrupt);
    Bytes tag(zn_zarnel_get_tag_width(pool_));
    if (es == 0) es = ps->get_tag(tag.data());
    if (es == 0) es = ps->finish(tag.data());
    *code = zn_parsed_store_testing::code_of(es);
    if (*code != 0) {
      if (!ps->is_done()) zn_parsed_store_testing::code_of(ps->cancel());
      tag.clear();
    }
    ps->destroy();
    return tag;
  }
};

// The mutations of one meta-data blocklet, by kind.
void mutate(Bytes* b, std::mt19937_64& rng) {
  const u64 n = b->size();
  auto put32 = [&](u64 at, u32 v) {
    for (u64 i = 0; i < 4 && at + i < n; i++) (*b)[at + i] = static_cast<u8>(v >> (8 * i));
  };
  // The first record's fields, or any record's where the bytes allow.
  const u64 record = n > 0 ? (rng() % 2 == 0 ? 0 : rng() % n) : 0;
  switch (rng() % 7) {
    case 0:  // a few bytes anywhere
      for (int i = 0; i < 3 && n > 0; i++) (*b)[rng() % n] ^= static_cast<u8>(1 + rng() % 255);
      break;
    case 1:  // a record's BLOB offset
      for (u64 i = 0; i < 8 && record + 7 + i < n; i++)
        (*b)[record + 7 + i] = static_cast<u8>(rng() % 4 == 0 ? rng() : 0);
      if (record + 7 < n) (*b)[record + 7] = static_cast<u8>(rng());
      break;
    case 2:  // a record's length
      put32(record + 15, rng() % 3 == 0 ? static_cast<u32>(rng()) : static_cast<u32>(rng() % 4096));
      break;
    case 3:  // a record's magic
      put32(record, static_cast<u32>(rng()));
      break;
    case 4:  // cut short
      b->resize(n > 1 ? 1 + rng() % (n - 1) : 0);
      break;
    case 5:  // lengthened with another record's header
      b->insert(b->end(), b->begin(),
                b->begin() + static_cast<i64>(std::min<u64>(n, 19 + rng() % 64)));
      break;
    default:  // the repeat flag, the filter type, the format
      if (record + 6 < n) (*b)[record + 4 + rng() % 3] = static_cast<u8>(rng());
      break;
  }
}

// Reads the BLOB whole in random reads, then random windows; the first
// error's code, 0 when every read gave what the length promises and each
// window what the whole read gave at its offset (~0u: a read made no
// progress before the end; ~1u, ~2u, ~3u: lengths or windows disagree).
u32 read_back(zn::session_port* port, const Bytes& tag, u64 seed, Bytes* out) {
  std::mt19937_64 rng(seed);
  zn::retrieve_stream_port* r = nullptr;
  u64 es = port->create_retrieve_stream(tag.data(), static_cast<u32>(rng() % 2), nullptr, &r);
  if (es != 0) return zn_parsed_store_testing::code_of(es);
  const u64 length = r->length();
  u32 code = 0;
  while (code == 0 && !r->at_end()) {
    Bytes chunk(1 + rng() % 50000);
    u64 got = 0;
    es = r->read(chunk.data(), chunk.size(), &got);
    if (es != 0)
      code = zn_parsed_store_testing::code_of(es);
    else if (got == 0)
      code = ~0u;  // no progress before the end: a hang in waiting
    else
      out->insert(out->end(), chunk.begin(), chunk.begin() + static_cast<i64>(got));
  }
  if (code == 0 && out->size() != length) code = ~1u;
  for (int i = 0; i < 4 && code == 0 && length > 0; i++) {
    const u64 at = rng() % length;
    Bytes window(1 + rng() % 20000);
    u64 got = 0;
    es = r->seek(at);
    if (es == 0) es = r->read(window.data(), window.size(), &got);
    if (es != 0)
      code = zn_parsed_store_testing::code_of(es);
    else if (got != std::min<u64>(window.size(), length - at))
      code = ~2u;
    // A window is the same bytes as the whole read gave there.
    else if (!std::equal(window.begin(), window.begin() + static_cast<i64>(got),
                         out->begin() + static_cast<i64>(at)))
      code = ~3u;
  }
  r->destroy();
  return code;
}

TEST_F(RetrieveStreamFuzz, DamagedMetaDataReadsBackOrIsCorruption) {
  zn_testing::FilterRegistrar registrar;
  const std::string tar = zn_testing::run(
      "d=$(mktemp -d) && for i in 1 2 3 4 5 6; do head -c $((i * 1700)) /dev/zero | tr '\\0' "
      "x > $d/f$i; done && tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - "
      "-C $d . && rm -rf $d");
  const Bytes stream(tar.begin(), tar.end());
  ASSERT_GT(stream.size(), 10000u);
  const std::vector<Owned> original = parse(stream);
  std::vector<size_t> meta;
  for (size_t i = 0; i < original.size(); i++)
    if (original[i].record.flags & ZN_BLOCKLET_META_DATA) meta.push_back(i);
  ASSERT_FALSE(meta.empty());

  // Six files of runs of one letter, fixed names and times: the same
  // archive on every run.
  // Undamaged, the BLOB is the stream.
  {
    std::vector<Owned> blocklets = original;
    const Bytes tag = store(blocklets);
    ASSERT_FALSE(tag.empty());
    Bytes back;
    ASSERT_EQ(read_back(port(), tag, 1, &back), 0u);
    EXPECT_TRUE(back == stream);
  }

  u32 refused = 0, read = 0, corrupt = 0, stitched = 0;
  for (u64 seed = 1; seed <= 200; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<Owned> blocklets = original;
    Owned& victim = blocklets[meta[rng() % meta.size()]];
    mutate(&victim.bytes, rng);
    if (victim.bytes.empty()) victim.bytes.push_back(0);
    rehash(&victim);
    const Bytes tag = store(blocklets);
    if (tag.empty()) {
      refused++;
      continue;
    }
    Bytes back;
    const u32 code = read_back(port(), tag, seed, &back);
    if (code == 0)
      read++;
    else if (code == ZN_ERROR_CORRUPTION)
      corrupt++;
    else
      ADD_FAILURE() << "code " << code;
    // The damaged BLOB stitched whole into another: the copy reads back
    // as the source did, or the stitch (or the copy's read) is code 6.
    u32 stitch_code = 0;
    const Bytes copy = stitch(tag, &stitch_code);
    if (stitch_code == 0) {
      Bytes copied;
      const u32 again = read_back(port(), copy, seed + 1000, &copied);
      if (again == 0 && code == 0) {
        EXPECT_TRUE(copied == back) << "the copy differs";
      }
      if (again != 0 && again != ZN_ERROR_CORRUPTION) ADD_FAILURE() << "copy code " << again;
      stitched++;
    } else if (stitch_code != ZN_ERROR_CORRUPTION) {
      ADD_FAILURE() << "stitch code " << stitch_code;
    }
  }
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("read", static_cast<int>(read));
  RecordProperty("corrupt", static_cast<int>(corrupt));
  RecordProperty("stitched", static_cast<int>(stitched));
  // The fuzz reached the reader both ways.
  EXPECT_GT(read, 0u);
  EXPECT_GT(corrupt, 0u);
  EXPECT_GT(stitched, 0u);
}

}  // namespace zn_retrieve_stream_fuzz_test
}  // namespace
