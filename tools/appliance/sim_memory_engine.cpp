// vexa-sim's in-memory store engine. See sim_memory_engine.h.
#include "tools/appliance/sim_memory_engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>

#include <sys/mman.h>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_opstats.h"
#include "zarnel/base/zn_statistics.h"
#include "zarnel/base/zn_util.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/parse/zn_blob_parser.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/parse/zn_parsed_blocklet.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_text.h"
#include "zarnel/settings/zn_settings_verify.h"

namespace vexa {

namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The messages of an error stack on one line; the stack is freed.
std::string take_messages(u64 es) {
  std::string out;
  for (u64 i = 0; i < es_count(es); i++) {
    const char* m = es_message(es, i);
    if (m == nullptr || *m == '\0') continue;
    if (!out.empty()) out += " ";
    out += m;
  }
  es_free(es);
  return out;
}

}  // namespace

bool build_store_settings(const std::vector<std::string>& assignments, zn_settings** out,
                          std::string* error) {
  zn_settings* s = zn_settings_create();
  // The id each assignment set, to name the value a cross-check refuses.
  std::map<u32, std::string> given;
  for (const std::string& a : assignments) {
    size_t eq = a.find('=');
    std::string name = trim(a.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(a.substr(eq + 1));
    if (eq == std::string::npos || name.empty()) {
      *error = "zn_setting " + a + ": wants Name=Value";
      zn_settings_destroy(s);
      return false;
    }
    i64 id = zn_settings_find_by_name(name.c_str());
    if (id < 0) {
      *error = "zn_setting " + a + ": no setting is called \"" + name + "\"";
      zn_settings_destroy(s);
      return false;
    }
    u64 es = 0;
    if (zn_settings_is_string(static_cast<u64>(id))) {
      es = zn_settings_set_string(s, static_cast<u64>(id), value.c_str());
    } else {
      i64 v = 0;
      bool produced = false;
      es = zn_settings_parse_value(static_cast<u64>(id), value.c_str(), &v, &produced);
      if (es == 0 && produced) zn_settings_set_integer(s, static_cast<u64>(id), v);
    }
    if (es == 0) es = zn_settings_verify(s, static_cast<u32>(id));
    if (es != 0) {
      *error = "zn_setting " + a + ": " + take_messages(es);
      zn_settings_destroy(s);
      return false;
    }
    given[static_cast<u32>(id)] = a;
  }
  // Rules that compare settings with each other see them all only now.
  u32 first = 0;
  u64 es = zn_settings_verify_all(s, &first);
  if (es != 0) {
    auto g = given.find(first);
    if (g != given.end()) {
      *error = "zn_setting " + g->second + ": " + take_messages(es);
    } else {
      // A value given made a setting left at its default invalid.
      *error = std::string("zn_setting values leave ") + zn_settings_get_name(first) +
               " invalid: " + take_messages(es);
    }
    zn_settings_destroy(s);
    return false;
  }
  *out = s;
  return true;
}

// ---- Stores: BLOBs and blocklets.

namespace {

// A piece's flags: the blocklet's kind and its skipped-filter mark, or a
// range of another BLOB.
enum : u32 {
  kPieceFlags = ZN_BLOCKLET_META_DATA | ZN_BLOCKLET_PATTERN | ZN_BLOCKLET_SKIPPED_FILTER,
  kRange = 0x80000000,
};

// Blocklets entered into one cluster number, for the synthetic numbers.
constexpr u32 kClusterBlocklets = 1024;

// One blocklet of the store's table.
struct Slot {
  u8 hash[ZN_BLOCKLET_HASH_MAX_WIDTH];
  u64 width = 0;
  u64 length = 0;
  const u8* bytes = nullptr;  // in the arena; NULL for a pattern placeholder
  u8 fill = 0;                // a placeholder's byte
  u64 references = 0;
  u32 lengths = 0;  // the first slot of a hash: the lengths entered under it
};

u32 cluster_of(u32 slot) { return slot / kClusterBlocklets + 1; }

// One stretch of a BLOB in order: a blocklet (slot in the table) or a
// range (index into the BLOB's ranges). `unfiltered` is the stream bytes
// it stands for: 0 for meta-data.
struct Piece {
  u32 slot = 0;
  u32 flags = 0;  // kPieceFlags bits, or kRange
  u64 unfiltered = 0;
  bool operator==(const Piece& o) const {
    return slot == o.slot && flags == o.flags && unfiltered == o.unfiltered;
  }
};

struct Range {
  std::string source;  // the source BLOB's tag
  u64 offset = 0;      // where it starts in the source
  u64 length = 0;
};

// What a BLOB holds; immutable once entered but for the cache of its
// rebuilt bytes (under the store's mutex).
struct BlobData {
  std::vector<Piece> pieces;
  std::vector<Range> ranges;
  u64 length = 0;
  bool has_meta = false;
  // Filtered BLOBs, once read; a flipped BLOB's changed copy, read in place
  // of its pieces.
  mutable std::shared_ptr<const std::string> rebuilt;
};

struct BlobEntry {
  std::shared_ptr<const BlobData> data;
  u64 references = 0;
  u32 flags = 0;  // ZN_BLOB_FLAG_*
};

// A flat stretch of resolved bytes: `length` bytes at `blob_offset` of the
// BLOB being read, from `data` or, for a placeholder, the byte `fill`.
struct Segment {
  u64 blob_offset = 0;
  u64 length = 0;
  const u8* data = nullptr;
  int fill = -1;
  std::shared_ptr<const std::string> keep;  // owns `data` when it is rebuilt bytes
};

// Blocklet bytes in large chunks: one mapping per chunk, not an allocation
// per blocklet, asked to be backed by huge pages. A first store writes
// every byte of fresh memory once; in 4 KiB pages (populated up front or
// not) that cost about ten times the copy itself (see
// bench/sim_memory_engine_bench.cpp). Under a hypervisor, memory the guest
// has not touched lately costs far more again: its first write runs near
// 0.3 GB/s on one thread, well below a first store's rate, but several
// threads writing parts of it scale almost in proportion.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    join_prefault();
    if (spare_ != nullptr) munmap(spare_, spare_size_);
    for (auto& c : chunks_) munmap(c.first, c.second);
  }
  const u8* copy(const u8* data, u64 n) {
    if (n > left_) {
      // Chunks grow with the store (2 MiB first, doubling to 64 MiB), so
      // that small stores stay small.
      const size_t size = std::max<size_t>(next_size(), n);
      u8* p = nullptr;
      join_prefault();
      if (spare_ != nullptr && spare_size_ == size) {
        p = spare_;
      } else {
        if (spare_ != nullptr) munmap(spare_, spare_size_);
        p = map(size);
      }
      spare_ = nullptr;
      total_ += size;
      chunks_.emplace_back(p, size);
      next_ = p;
      left_ = size;
      // The kernel clears every fresh page on its first write; once the
      // store has grown past its first chunks, the next chunk is mapped and
      // written once by threads of their own, each a part of it, while
      // this one fills, so a first store does not wait for that.
      if (total_ >= kPrefaultFrom) {
        spare_size_ = next_size();
        spare_ = map(spare_size_);
        const size_t part = (spare_size_ / kPrefaultThreads + kHuge - 1) / kHuge * kHuge;
        for (size_t from = 0; from < spare_size_; from += part) {
          prefault_.emplace_back([p = spare_ + from, size = std::min(part, spare_size_ - from)] {
            for (size_t at = 0; at < size; at += 4096) static_cast<volatile u8*>(p)[at] = 0;
          });
        }
      }
    }
    u8* at = next_;
    if (n > 0) std::memcpy(at, data, n);
    next_ += n;
    left_ -= n;
    return at;
  }

 private:
  static u8* map(size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    HX_ASSERT(p != MAP_FAILED, "Out of memory for blocklet bytes.");
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<u8*>(p);
  }
  size_t next_size() const { return std::min(kChunk, std::max<size_t>(total_, 2 << 20)); }
  void join_prefault() {
    for (std::thread& t : prefault_) t.join();
    prefault_.clear();
  }

  static constexpr size_t kChunk = size_t{64} << 20;
  static constexpr size_t kPrefaultFrom = size_t{16} << 20;
  static constexpr size_t kPrefaultThreads = 4;
  static constexpr size_t kHuge = size_t{2} << 20;  // a huge page: parts never split one
  std::vector<std::pair<u8*, size_t>> chunks_;
  u8* next_ = nullptr;
  u64 left_ = 0;
  size_t total_ = 0;     // bytes of all chunks
  u8* spare_ = nullptr;  // the next chunk, being written once by prefault_
  size_t spare_size_ = 0;
  std::vector<std::thread> prefault_;
};

// The blocklets by hash and length: open addressing over slot numbers,
// slots kept for the engine's life (a slot's number is its identity).
class BlockletTable {
 public:
  // The slot of a hash and length, or -1.
  i64 find(const u8* hash, u64 width, u64 length) const {
    if (buckets_.empty()) return -1;
    for (u64 i = mix(hash, width, length) & mask_;; i = (i + 1) & mask_) {
      const u32 b = buckets_[i];
      if (b == 0) return -1;
      const Slot& s = slots_[b - 1];
      if (s.length == length && s.width == width && std::memcmp(s.hash, hash, width) == 0)
        return b - 1;
    }
  }
  // True when a blocklet of this hash but another length was entered: the
  // hash names two contents.
  bool collides(const u8* hash, u64 width, u64 length) const {
    if (buckets_.empty()) return false;
    for (u64 i = mix(hash, width, 0) & mask_;; i = (i + 1) & mask_) {
      const u32 b = by_hash_[i];
      if (b == 0) return false;
      const Slot& s = slots_[b - 1];
      if (s.width == width && std::memcmp(s.hash, hash, width) == 0)
        return s.lengths > 1 || s.length != length;
    }
  }
  // REQUIRES: not held.
  u32 insert(const Slot& slot) {
    if ((slots_.size() + 1) * 2 > buckets_.size()) grow();
    const u32 n = static_cast<u32>(slots_.size());
    slots_.push_back(slot);
    place(n);
    place_hash(n);
    return n;
  }
  Slot& at(u32 n) { return slots_[n]; }
  const Slot& at(u32 n) const { return slots_[n]; }
  // Referenced blocklets, and the bytes of those that have bytes.
  u64 live = 0;
  u64 live_bytes = 0;

 private:
  static u64 mix(const u8* hash, u64 width, u64 length) {
    u64 h = 0;
    std::memcpy(&h, hash, std::min<u64>(width, 8));
    h ^= length * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return h * 0xBF58476D1CE4E5B9ull;
  }
  void place(u32 n) {
    const Slot& s = slots_[n];
    u64 i = mix(s.hash, s.width, s.length) & mask_;
    while (buckets_[i] != 0) i = (i + 1) & mask_;
    buckets_[i] = n + 1;
  }
  // The first slot of each hash counts the lengths entered under it.
  void place_hash(u32 n) {
    const Slot& s = slots_[n];
    for (u64 i = mix(s.hash, s.width, 0) & mask_;; i = (i + 1) & mask_) {
      const u32 b = by_hash_[i];
      if (b == 0) {
        by_hash_[i] = n + 1;
        slots_[n].lengths = 1;
        return;
      }
      Slot& first = slots_[b - 1];
      if (first.width == s.width && std::memcmp(first.hash, s.hash, s.width) == 0) {
        if (b - 1 != n) first.lengths++;
        return;
      }
    }
  }
  void grow() {
    buckets_.assign(std::max<size_t>(1024, buckets_.size() * 2), 0);
    by_hash_.assign(buckets_.size(), 0);
    mask_ = buckets_.size() - 1;
    for (Slot& s : slots_) s.lengths = 0;
    for (u32 n = 0; n < slots_.size(); n++) {
      place(n);
      place_hash(n);
    }
  }
  std::vector<Slot> slots_;
  std::vector<u32> buckets_;  // slot + 1 by hash and length; 0 empty
  std::vector<u32> by_hash_;  // the first slot + 1 of each hash; 0 empty
  u64 mask_ = 0;
};

std::string hex_of(const std::string& tag) {
  char text[ZN_BLOB_TAG_HEX_SIZE] = {};
  zn_blob_tag_bytes_to_hex(reinterpret_cast<const u8*>(tag.data()),
                           std::min<u64>(tag.size(), ZN_BLOB_TAG_MAX_WIDTH), text);
  return text;
}

u64 blob_not_found(const std::string& tag) {
  return es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB %s is not in the zarnel.", hex_of(tag).c_str());
}

u64 not_supported(const char* why) { return es_create(ZN_ERROR_NOT_SUPPORTED, "%s", why); }

u64 ended() { return es_create(ZN_ERROR_CALL_ORDER, "The store has ended."); }

// The bytes [offset, offset + length) of resolved segments into `out`.
void copy_segments(const std::vector<Segment>& segments, u64 offset, u64 length, u8* out) {
  auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                             [](u64 o, const Segment& s) { return o < s.blob_offset; });
  if (it != segments.begin()) --it;
  for (; it != segments.end() && length > 0; ++it) {
    if (it->blob_offset + it->length <= offset) continue;
    const u64 from = offset - it->blob_offset;
    const u64 n = std::min(it->length - from, length);
    if (it->data != nullptr)
      std::memcpy(out, it->data + from, n);
    else
      std::memset(out, it->fill, n);
    out += n;
    offset += n;
    length -= n;
  }
}

}  // namespace

struct MemoryEngine::Store {
  explicit Store(uint64_t id, zn_settings* s)
      : repository_id(id),
        settings(s),
        tag_mode(static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBTag))),
        hash_id(zn_settings_get_hash_function(s)),
        tag_width(zn_settings_get_tag_width(s)) {}
  ~Store() { zn_settings_destroy(settings); }

  const uint64_t repository_id;  // drawn when the root was first seen
  zn_settings* const settings;   // the template with the id; owned, read only
  const u32 tag_mode;            // BLOBTag: 0 hash, 1 hash of hashes, 2 sequence
  const u32 hash_id;             // the signature function of HashFunction
  const u64 tag_width;

  std::mutex mu;                           // guards the fields below
  std::map<std::string, BlobEntry> blobs;  // by tag bytes
  BlockletTable table;
  Arena arena;
  std::map<u32, i64> statistics;  // add_statistic sums
  u64 sequence = 0;               // the last sequence tag issued
  // BLOBTag 0: a stored BLOB by the fingerprint of its pieces, so that the
  // same pieces again need no rehash.
  std::unordered_map<u64, std::string> by_pieces;
  // Test hooks.
  zn::match_answer hook_answer = zn::match_answer::present;
  u64 hook_count = 0;  // match answers still to turn into hook_answer
  u64 lose_count = 0;  // adds by hash still to report not found

  // Holds: mu. The slot of a blocklet (plain bytes, or NULL for a
  // placeholder), entered when new, with one more reference; *fresh when
  // its bytes were not held before.
  u32 enter(const zn_parsed_blocklet& b, const u8* plain, bool* fresh) {
    const i64 found = table.find(b.hash.bytes, b.hash.width, b.length);
    u32 n;
    *fresh = found < 0;
    if (found >= 0) {
      n = static_cast<u32>(found);
    } else {
      Slot s;
      std::memcpy(s.hash, b.hash.bytes, b.hash.width);
      s.width = b.hash.width;
      s.length = b.length;
      if (plain != nullptr) {
        s.bytes = arena.copy(plain, b.length);
      } else {
        s.fill = static_cast<u8>(b.pattern & 0xFF);
      }
      n = table.insert(s);
    }
    Slot& s = table.at(n);
    if (s.references++ == 0) {
      table.live++;
      if (s.bytes != nullptr) table.live_bytes += s.length;
    }
    return n;
  }
  // Holds: mu. Drops the references pieces hold on blocklets.
  void release(const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces) {
      if (p.flags & kRange) continue;
      Slot& s = table.at(p.slot);
      if (s.references > 0 && --s.references == 0) {
        table.live--;
        if (s.bytes != nullptr) table.live_bytes -= s.length;
      }
    }
  }
  // Holds: mu. The whole BLOB's bytes: data and placeholders in order,
  // ranges resolved, meta-data put back.
  u64 materialize(const BlobData& blob, std::string* out) {
    out->assign(blob.length, '\0');
    u8* at = reinterpret_cast<u8*>(out->data());
    u64 stripped = 0;
    zn_meta_data_array* records = blob.has_meta ? zn_meta_data_array_create() : nullptr;
    u64 es = 0;
    for (const Piece& p : blob.pieces) {
      if (p.flags & kRange) {
        const Range& r = blob.ranges[p.slot];
        std::vector<Segment> segments;
        auto src = blobs.find(r.source);
        if (src != blobs.end()) es = resolve(*src->second.data, r.offset, r.length, 0, &segments);
        if (es != 0) break;
        if (stripped + r.length > blob.length) break;
        copy_segments(segments, 0, r.length, at + stripped);
        stripped += r.length;
        continue;
      }
      const Slot& s = table.at(p.slot);
      if (p.flags & ZN_BLOCKLET_META_DATA) {
        es = zn_meta_data_array_deserialise(records, s.bytes, s.length);
        if (es != 0) break;
        continue;
      }
      if (stripped + s.length > blob.length) {
        es = es_create(ZN_ERROR_CORRUPTION, "Meta-data does not fit the BLOB.");
        break;
      }
      if (s.bytes != nullptr)
        std::memcpy(at + stripped, s.bytes, s.length);
      else
        std::memset(at + stripped, s.fill, s.length);
      stripped += s.length;
    }
    if (es == 0 && records != nullptr)
      es = zn_meta_data_array_reinsert(records, 0, at, 0, blob.length);
    if (records != nullptr) zn_meta_data_array_destroy(records);
    return es;
  }
  // Holds: mu. The bytes [offset, offset + length) of a BLOB as flat
  // segments placed from `at`, ranges resolved through their sources (a
  // BLOB only ever names BLOBs finished before it, so this ends).
  u64 resolve(const BlobData& blob, u64 offset, u64 length, u64 at, std::vector<Segment>* out) {
    // A BLOB with bytes of its own (filtered, or changed by the flip hook)
    // is read from them.
    if (blob.has_meta || blob.rebuilt) {
      if (!blob.rebuilt) {
        auto bytes = std::make_shared<std::string>();
        if (u64 es = materialize(blob, bytes.get())) return es;
        blob.rebuilt = std::move(bytes);
      }
      const u64 n = std::min(length, blob.length - std::min(offset, blob.length));
      if (n > 0)
        out->push_back(Segment{at, n, reinterpret_cast<const u8*>(blob.rebuilt->data()) + offset,
                               -1, blob.rebuilt});
      return 0;
    }
    u64 start = 0;
    for (const Piece& p : blob.pieces) {
      if (length == 0) return 0;
      const bool range = (p.flags & kRange) != 0;
      const u64 size = range ? blob.ranges[p.slot].length : table.at(p.slot).length;
      const u64 end = start + size;
      if (end > offset) {
        const u64 from = offset - start;
        const u64 n = std::min(size - from, length);
        if (range) {
          const Range& r = blob.ranges[p.slot];
          auto src = blobs.find(r.source);
          if (src != blobs.end()) {
            if (u64 es = resolve(*src->second.data, r.offset + from, n, at, out)) return es;
          }
        } else {
          const Slot& s = table.at(p.slot);
          out->push_back(Segment{at, n, s.bytes != nullptr ? s.bytes + from : nullptr,
                                 s.bytes != nullptr ? -1 : s.fill, nullptr});
        }
        at += n;
        offset += n;
        length -= n;
      }
      start = end;
    }
    return 0;
  }
};

namespace {

using Store = MemoryEngine::Store;

// The fingerprint of a list of pieces (BLOBTag 0's shortcut; equal lists
// are compared in full before it is trusted).
u64 fingerprint(const std::vector<Piece>& pieces) {
  u64 h = 0xCBF29CE484222325ull;
  for (const Piece& p : pieces) {
    for (u64 v : {u64{p.slot}, u64{p.flags}, p.unfiltered}) {
      h ^= v;
      h *= 0x100000001B3ull;
      h ^= h >> 31;
    }
  }
  return h;
}

// Cuts bytes into blocklets with the store's plain parser and adds their
// hashes to `tag_hash`: a stitched range's part of a hash-of-hashes tag.
void hash_run(const Store* store, const u8* data, u64 n, signature* tag_hash) {
  blocklet_parser* parser = zn_settings_create_parser(store->settings);
  const u64 maximum = blocklet_parser_get_max_length(parser);
  signature* hash = sg_create(store->hash_id);
  const u64 width = sg_width_of(store->hash_id);
  for (u64 at = 0; at < n;) {
    u64 len = blocklet_parser_parse(parser, data + at, n - at);
    if (len == 0) len = std::min<u64>(n - at, maximum == 0 ? n - at : maximum);
    u8 answer[SG_MAX_WIDTH];
    sg_whole(hash, data + at, len, answer);
    sg_add_block(tag_hash, answer, width);
    at += len;
  }
  sg_destroy(hash);
  blocklet_parser_destroy(parser);
}

// A compressed blocklet's plain bytes into `buffer` (the sender's checks
// are the caller's; here only the block's own framing is trusted).
u64 decode_compressed(const zn_parsed_blocklet& b, std::vector<u8>* buffer, const u8** plain) {
  buffer->resize(b.length + ZN_PARSED_BLOCKLET_PREFIX);
  u64 size = 0;
  u64 es =
      compress_decompress_this(b.data, b.compressed_length, buffer->data(), buffer->size(), &size);
  if (es == 0 && size != buffer->size()) {
    es = es_create(ZN_ERROR_CORRUPTION,
                   "Blocklet length mismatch after decompression. Expected %lu, got %lu.",
                   static_cast<unsigned long>(buffer->size()), static_cast<unsigned long>(size));
  }
  *plain = buffer->data() + ZN_PARSED_BLOCKLET_PREFIX;
  return es;
}

// BLOBTag Hash's pass over a new BLOB's bytes, on a thread of its own so
// that it overlaps the transfer instead of following it. Blocklet bytes
// never move once entered, so the thread reads them without the store's
// lock. Pieces wait unhashed until the first new blocklet: a re-store
// brings only held blocklets and usually ends with a BLOB already stored
// (the tag then comes from that BLOB, and no byte is hashed).
class TagHasher {
 public:
  explicit TagHasher(u32 hash_id) : hash_id_(hash_id) {}
  ~TagHasher() { abandon(); }
  TagHasher(const TagHasher&) = delete;
  TagHasher& operator=(const TagHasher&) = delete;

  // Bytes to hash next (data NULL: `length` bytes of `fill`). `fresh`
  // starts the thread.
  void add(const u8* data, int fill, u64 length, bool fresh) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(Item{data, fill, length});
    if (fresh && !thread_.joinable()) {
      sg_ = sg_create(hash_id_);
      thread_ = std::thread([this] { run(); });
    }
    if (thread_.joinable()) wake_.notify_one();
  }
  // The hash of everything added (width bytes into `answer`).
  void answer(u8* answer) {
    if (!thread_.joinable()) {
      sg_ = sg_create(hash_id_);
      hash_items(queue_);
      queue_.clear();
    } else {
      {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    sg_retrieve(sg_, answer);
  }
  u64 width() const { return sg_width_of(hash_id_); }
  // Stops hashing: what was added is dropped.
  void abandon() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = true;
        dropped_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    queue_.clear();
    if (sg_ != nullptr) sg_destroy(sg_);
    sg_ = nullptr;
  }

 private:
  struct Item {
    const u8* data;
    int fill;
    u64 length;
  };
  void hash_items(const std::deque<Item>& items) {
    std::string fill;
    for (const Item& i : items) {
      if (i.data != nullptr) {
        sg_add_block(sg_, i.data, i.length);
      } else {
        fill.assign(i.length, static_cast<char>(i.fill));
        sg_add_block(sg_, fill.data(), fill.size());
      }
    }
  }
  void run() {
    std::deque<Item> batch;
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      wake_.wait(g, [this] { return closing_ || !queue_.empty(); });
      if (dropped_) return;
      if (queue_.empty() && closing_) return;
      batch.swap(queue_);
      g.unlock();
      hash_items(batch);
      batch.clear();
      g.lock();
    }
  }

  const u32 hash_id_;
  signature* sg_ = nullptr;  // owned; made when hashing starts
  std::thread thread_;
  std::mutex mu_;                 // guards the three fields below
  std::condition_variable wake_;  // queue_ gained items, or closing_ set
  std::deque<Item> queue_;        // added, not yet hashed
  bool closing_ = false;          // no more items: finish and stop
  bool dropped_ = false;          // stop without hashing the rest
};

// What stores and parsed stores share: a new BLOB's pieces in order, its
// tag and its entry into the store.
class Builder {
 public:
  Builder(Store* store, u32 initial_references)
      : store_(store),
        references_(initial_references > 0 ? initial_references : 1),
        hashes_(store->tag_mode == 1 ? sg_create(store->hash_id) : nullptr),
        bytes_hash_(store->tag_mode == 0 ? new TagHasher(store->hash_id) : nullptr) {}
  ~Builder() {
    if (hashes_ != nullptr) sg_destroy(hashes_);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // A blocklet with its plain bytes (NULL for a pattern placeholder).
  void add(const zn_parsed_blocklet& b, const u8* plain) {
    bool fresh = false;
    u32 slot;
    Slot held;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      slot = store_->enter(b, plain, &fresh);
      held = store_->table.at(slot);
    }
    append(b, slot, fresh, held);
  }
  // A blocklet by hash: false (nothing added) when the store does not
  // hold it, or a test hook loses it.
  bool add_by_hash(const zn_parsed_blocklet& b) {
    u32 slot;
    Slot held;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      if (store_->lose_count > 0) {
        store_->lose_count--;
        return false;
      }
      const bool pattern = (b.flags & ZN_BLOCKLET_PATTERN) != 0;
      const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
      if (found < 0 && !pattern) return false;
      bool fresh = false;
      slot = store_->enter(b, nullptr, &fresh);
      held = store_->table.at(slot);
    }
    append(b, slot, false, held);
    counts_.h++;
    return true;
  }
  u64 add_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                u64* written, bool* source_corrupt) {
    *written = 0;
    *source_corrupt = false;
    if (done_ || !tag_.empty()) return ended();
    if (store_->tag_mode == 0)
      return not_supported(
          "Writing another BLOB's data is not supported with the current BLOB tag type.");
    const std::string source(reinterpret_cast<const char*>(source_tag), store_->tag_width);
    std::vector<Segment> segments;
    bool corrupt = false;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(source);
      if (it == store_->blobs.end()) return blob_not_found(source);
      corrupt = (it->second.flags & zn::ZN_BLOB_FLAG_CORRUPT) != 0;
      if (corrupt && !store_corrupt)
        return es_create(ZN_ERROR_CORRUPTION, "Source BLOB is corrupt.");
      const u64 size = it->second.data->length;
      if (length == 0 && source_offset <= size) length = size - source_offset;
      if (source_offset > size || length > size - source_offset)
        return es_create(ZN_ERROR_INVALID_ARGUMENT,
                         "The requested segment is not in the source BLOB. Segment offset is %lu, "
                         "length is %lu. Source BLOB length is %lu.",
                         static_cast<unsigned long>(source_offset),
                         static_cast<unsigned long>(length), static_cast<unsigned long>(size));
      if (store_->tag_mode == 1) {
        if (u64 es = store_->resolve(*it->second.data, source_offset, length, 0, &segments))
          return es;
      }
    }
    if (store_->tag_mode == 1 && length > 0) {
      std::string bytes(length, '\0');
      copy_segments(segments, 0, length, reinterpret_cast<u8*>(bytes.data()));
      hash_run(store_, reinterpret_cast<const u8*>(bytes.data()), length, hashes_);
    }
    if (length > 0) {
      blob_.pieces.push_back(Piece{static_cast<u32>(blob_.ranges.size()), kRange, length});
      blob_.ranges.push_back(Range{source, source_offset, length});
    }
    blob_.length += length;
    corrupt_ = corrupt_ || corrupt;
    *written = length;
    *source_corrupt = corrupt;
    return 0;
  }
  // A finished BLOB has left blob_: its length stays readable for the
  // statistics asked after the finish.
  u64 offset() const { return done_ ? finished_length_ : blob_.length; }
  u64 unique() const { return unique_; }
  bool done() const { return done_; }
  bool tagged() const { return !tag_.empty(); }
  zn_blob_store_counts counts() const {
    zn_blob_store_counts c = counts_;
    c.c = corrupt_ ? 1 : 0;
    return c;
  }
  // The BLOB being stored: its pieces in order (nothing once finished).
  const BlobData& building() const { return blob_; }
  u64 references() const { return references_; }
  // Header flags of the BLOB being stored. A corrupt mark the store set
  // itself stays, whatever the caller clears.
  u32 flags() const { return flags_ | (corrupt_ ? u32{zn::ZN_BLOB_FLAG_CORRUPT} : 0u); }
  void set_flags(u32 flag, bool value) { flags_ = value ? flags_ | flag : flags_ & ~flag; }
  // A blocklet a peer says lies in `cluster`: held there, it gains a
  // reference and is appended (a pattern is stored as a pattern). Held
  // only in another cluster, it is appended the same way when `tolerate`
  // says so, and the BLOB marked corrupt, as the peer's word was wrong. The
  // store cannot keep a blocklet without its bytes, so one it does not hold
  // at all is never appended: a made-up copy would be matched later and
  // hand out wrong bytes. False when nothing was appended.
  bool add_in_cluster(const zn_parsed_blocklet& b, u32 cluster, bool tolerate) {
    u32 slot;
    Slot held;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      const bool pattern = (b.flags & ZN_BLOCKLET_PATTERN) != 0;
      const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
      if (found < 0 && !pattern) return false;
      const bool there = pattern || cluster_of(static_cast<u32>(found)) == cluster;
      if (!there && !tolerate) return false;
      if (!there) corrupt_ = true;
      bool fresh = false;
      slot = store_->enter(b, nullptr, &fresh);
      held = store_->table.at(slot);
    }
    append(b, slot, false, held);
    counts_.h++;
    return true;
  }
  // Settles the tag (kept once settled).
  u64 tag(u8* out) {
    if (done_) return ended();
    if (tag_.empty()) {
      if (u64 es = settle()) return es;
    }
    std::memcpy(out, tag_.data(), tag_.size());
    return 0;
  }
  // Enters the BLOB under `tag`, or a reference to the BLOB held there.
  u64 finish(const u8* tag) {
    if (done_) return ended();
    bytes_hash_.reset();  // a tag given without asking for one
    finished_length_ = blob_.length;
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(t);
    if (it != store_->blobs.end()) {
      // The same BLOB again: more references, no second copy.
      it->second.references += references_;
      store_->release(blob_.pieces);
      unique_ = 0;
    } else {
      auto data = std::make_shared<BlobData>(std::move(blob_));
      if (store_->tag_mode == 0 && data->ranges.empty())
        store_->by_pieces[fingerprint(data->pieces)] = t;
      store_->blobs[t] = BlobEntry{std::move(data), references_, flags()};
    }
    blob_ = BlobData();
    done_ = true;
    return 0;
  }
  void cancel() {
    bytes_hash_.reset();
    if (done_) return;
    std::lock_guard<std::mutex> g(store_->mu);
    store_->release(blob_.pieces);
    blob_ = BlobData();
    done_ = true;
  }

 private:
  void append(const zn_parsed_blocklet& b, u32 slot, bool fresh, const Slot& held) {
    const bool meta = (b.flags & ZN_BLOCKLET_META_DATA) != 0;
    if (bytes_hash_ != nullptr) {
      if (meta) {
        // Meta-data goes back between the data: the tag is hashed from
        // the rebuilt BLOB instead.
        bytes_hash_.reset();
      } else {
        bytes_hash_->add(held.bytes, held.fill, held.length, fresh);
      }
    }
    blob_.pieces.push_back(Piece{slot, b.flags & kPieceFlags, meta ? 0 : b.unfiltered_length});
    blob_.length += meta ? 0 : b.unfiltered_length;
    blob_.has_meta = blob_.has_meta || meta;
    counts_.b++;
    if (hashes_ != nullptr) sg_add_block(hashes_, b.hash.bytes, b.hash.width);
    if (fresh) {
      unique_ += b.length;
      counts_.n++;
    }
    if (meta) counts_.md++;
    if (b.flags & ZN_BLOCKLET_PATTERN) counts_.p++;
  }
  u64 settle() {
    if (store_->tag_mode == 2) {
      u64 n;
      {
        std::lock_guard<std::mutex> g(store_->mu);
        n = ++store_->sequence;
      }
      // Four zero bytes, sub-tree 0 (u32), the sequence number (u64),
      // both big-endian.
      tag_.assign(16, '\0');
      for (int i = 0; i < 8; i++) tag_[8 + i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
      return 0;
    }
    u8 answer[SG_MAX_WIDTH];
    if (store_->tag_mode == 1) {
      sg_retrieve(hashes_, answer);
      tag_.assign(store_->tag_width, '\0');
      std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, sg_get_width(hashes_)));
      return 0;
    }
    {
      std::lock_guard<std::mutex> g(store_->mu);
      // The same pieces as a stored BLOB are the same bytes.
      auto known = store_->by_pieces.find(fingerprint(blob_.pieces));
      if (known != store_->by_pieces.end()) {
        auto it = store_->blobs.find(known->second);
        if (it != store_->blobs.end() && it->second.data->pieces == blob_.pieces) {
          tag_ = known->second;
          bytes_hash_.reset();
          return 0;
        }
      }
    }
    if (bytes_hash_ != nullptr) {
      bytes_hash_->answer(answer);
      tag_.assign(store_->tag_width, '\0');
      std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, bytes_hash_->width()));
      bytes_hash_.reset();
      return 0;
    }
    signature* h = sg_create(store_->hash_id);
    u64 es = 0;
    std::vector<Segment> segments;  // bytes to hash once the lock is let go
    {
      std::lock_guard<std::mutex> g(store_->mu);
      if (blob_.has_meta) {
        std::string bytes;
        es = store_->materialize(blob_, &bytes);
        if (es == 0) sg_add_block(h, bytes.data(), bytes.size());
      } else {
        es = store_->resolve(blob_, 0, blob_.length, 0, &segments);
      }
    }
    // Blocklet bytes never move once entered: they are hashed without
    // holding up the store's other sessions.
    std::string fill;
    for (const Segment& s : segments) {
      if (s.data != nullptr) {
        sg_add_block(h, s.data, s.length);
      } else {
        fill.assign(s.length, static_cast<char>(s.fill));
        sg_add_block(h, fill.data(), fill.size());
      }
    }
    if (es == 0) {
      sg_retrieve(h, answer);
      tag_.assign(store_->tag_width, '\0');
      std::memcpy(tag_.data(), answer, std::min<u64>(store_->tag_width, sg_get_width(h)));
    }
    sg_destroy(h);
    return es;
  }

  Store* const store_;                     // not owned; lives with the engine
  const u64 references_;                   // a new BLOB's reference count
  signature* hashes_;                      // BLOBTag 1: the blocklet hashes so far; owned
  std::unique_ptr<TagHasher> bytes_hash_;  // BLOBTag 0 without meta-data: the bytes so far
  BlobData blob_;                          // pieces in order, blocklet references held
  zn_blob_store_counts counts_{};
  u64 unique_ = 0;           // bytes of blocklets this store entered first
  u64 finished_length_ = 0;  // the BLOB's length once finished
  bool corrupt_ = false;     // a range came from a corrupt source, or a
                             // blocklet from another cluster than named
  u32 flags_ = 0;            // header flags set by the caller
  std::string tag_;          // once settled
  bool done_ = false;        // finished or cancelled
};

class MemoryStoreStream final : public zn::store_stream_port {
 public:
  MemoryStoreStream(Store* store, const zn::store_stream_options& options, zn_blob_parser* parser)
      : store_(store),
        filter_type_(static_cast<u8>(options.filter_type)),
        check_data_(options.check_data ? 1 : 0),
        builder_(store, options.initial_reference_count),
        shift_(static_cast<u16>(options.filter_argument & 0xFFFF)),
        parser_(parser),
        window_(window_for(store, options.filter_type)) {}

  u64 write(const void* data, u64 length) override {
    if (u64 es = check_writable()) return es;
    const u8* in = static_cast<const u8*>(data);
    if (shift_ != 0) {
      // Words are counted from the BLOB's start: an odd byte left by the
      // previous write pairs with this write's first.
      u64 i = 0;
      if (has_odd_ && length > 0) {
        u8 w[2];
        put_word(w, odd_, in[0]);
        pending_.append(reinterpret_cast<const char*>(w), 2);
        i = 1;
        has_odd_ = false;
      }
      const size_t start = pending_.size();
      const u64 pairs = (length - i) / 2;
      pending_.resize(start + 2 * pairs);
      u8* outp = reinterpret_cast<u8*>(pending_.data()) + start;
      for (u64 k = 0; k < pairs; k++, i += 2, outp += 2) put_word(outp, in[i], in[i + 1]);
      if (i < length) {
        odd_ = in[i];
        has_odd_ = true;
      }
    } else {
      pending_.append(reinterpret_cast<const char*>(in), length);
    }
    length_ += length;
    return parse(false);
  }
  u64 write_partial(const void* data, u64 length, u64* written) override {
    *written = 0;
    u64 es = write(data, length);
    if (es == 0) *written = length;
    return es;
  }
  u64 write_blob_range(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt,
                       u64* written, bool* source_corrupt) override {
    *written = 0;
    *source_corrupt = false;
    if (u64 es = check_writable()) return es;
    if (store_->tag_mode == 0)
      return not_supported(
          "Writing another BLOB's data is not supported with the current BLOB tag type.");
    if (shift_ != 0)
      return not_supported("Writing another BLOB's data is not supported with data shifting.");
    // What came before ends its run here, as it would before a stitch; the
    // parser starts afresh after it.
    if (u64 es = parse(true)) return es;
    if (u64 es = restart_parser()) return es;
    if (u64 es = builder_.add_range(source_tag, source_offset, length, store_corrupt, written,
                                    source_corrupt))
      return es;
    length_ += *written;
    return 0;
  }
  // Writes only go forward: the end is the one place a seek may name.
  u64 seek(u64 offset) override {
    if (offset == length_) return 0;
    return es_create(ZN_ERROR_NOT_SUPPORTED,
                     "A store stream seeks only to its end (%lu), not to %lu.",
                     static_cast<unsigned long>(length_), static_cast<unsigned long>(offset));
  }
  u64 tell() override { return length_; }
  u64 length() override { return length_; }
  // Whole blocklets are entered as they are cut; the unfinished tail waits
  // for more bytes, so that where the writes end never moves a cut.
  u64 flush() override { return 0; }
  u64 get_tag(u8* tag) override {
    if (builder_.done()) return ended();
    if (!builder_.tagged()) {
      if (has_odd_) {
        pending_.push_back(static_cast<char>(odd_));
        has_odd_ = false;
      }
      if (u64 es = parse(true)) return es;
    }
    return builder_.tag(tag);
  }
  u64 finish(u8* tag) override {
    if (u64 es = get_tag(tag)) return es;
    return builder_.finish(tag);
  }
  u64 cancel() override {
    builder_.cancel();
    return 0;
  }
  bool is_finished() override { return builder_.done(); }
  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_operation_statistics_set(out, length_, builder_.unique(), builder_.unique());
    return 0;
  }
  void destroy() override {
    builder_.cancel();
    delete this;
  }

 private:
  ~MemoryStoreStream() override {
    if (parser_ != nullptr) zn_blob_parser_destroy(parser_);
  }

  // What the parser takes at once. Filtered, its look-ahead window: the
  // meta-data blocklets depend on where each parse starts and ends.
  // Unfiltered, the cuts depend on the bytes alone, so larger calls only
  // save the per-call work.
  static u64 window_for(const Store* store, u32 filter_type) {
    const u64 look_ahead = zn_blob_parser_buffer_size(store->settings);
    return filter_type == 1 ? std::max<u64>(look_ahead, u64{4} << 20) : look_ahead;
  }
  u64 check_writable() {
    if (builder_.done()) return ended();
    if (builder_.tagged())
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "Writing BLOB data after the tag has been retrieved is not supported.");
    return 0;
  }
  // The little-endian word (low, high) plus the shift.
  void put_word(u8* out, u8 low, u8 high) const {
    const u16 w = static_cast<u16>((low | (high << 8)) + shift_);
    out[0] = static_cast<u8>(w & 0xFF);
    out[1] = static_cast<u8>(w >> 8);
  }
  // Hands the pending bytes to the parser in full windows (the rest too
  // when final) and enters the blocklets it gives.
  u64 parse(bool final) {
    for (;;) {
      const u64 waiting = pending_.size() - start_ - carried_;
      const u64 fresh = std::min<u64>(waiting, window_ > carried_ ? window_ - carried_ : 0);
      const bool last = final && fresh == waiting;
      // Only full windows until the end: where each parse starts and ends
      // then depends on the stream alone, not on the sizes of the writes,
      // and so do the meta-data blocklets of a filtered stream.
      if (!final && carried_ + fresh < window_) break;
      if (fresh == 0 && !last) break;
      if (fresh == 0 && carried_ == 0 && parsed_final_) break;
      const u8* buffer = reinterpret_cast<const u8*>(pending_.data()) + start_;
      if (u64 es = zn_blob_parser_parse(parser_, buffer, carried_, fresh, last)) return es;
      zn_parsed_blocklet b;
      while (zn_blob_parser_next_blocklet(parser_, &b) == 1) {
        builder_.add(b, (b.flags & ZN_BLOCKLET_PATTERN) ? nullptr : b.data);
      }
      const u64 consumed = zn_blob_parser_get_consumed(parser_);
      start_ += consumed;
      carried_ = carried_ + fresh - consumed;
      if (last) {
        parsed_final_ = true;
        break;
      }
      if (fresh == 0 && consumed == 0) break;
    }
    // Keep the buffer from growing with what was parsed.
    if (start_ > 0 && start_ * 2 >= pending_.size()) {
      pending_.erase(0, start_);
      start_ = 0;
    }
    return 0;
  }
  // A parser for what follows a range.
  u64 restart_parser() {
    pending_.erase(0, start_);
    start_ = 0;
    carried_ = 0;
    parsed_final_ = false;
    zn_blob_parser* next = nullptr;
    if (u64 es = zn_blob_parser_create(store_->settings, nullptr, check_data_, nullptr,
                                       filter_type_, nullptr, &next))
      return es;
    zn_blob_parser_destroy(parser_);
    parser_ = next;
    return 0;
  }

  Store* const store_;    // not owned; lives with the engine
  const u8 filter_type_;  // the parser's, for a restart
  const u8 check_data_;   // the parser's, for a restart
  Builder builder_;
  const u16 shift_;         // added to every 16-bit word
  zn_blob_parser* parser_;  // owned
  const u64 window_;        // the most the parser takes at once
  std::string pending_;     // shifted bytes from start_ not yet consumed
  u64 start_ = 0;           // where the parser's bytes begin in pending_
  u64 carried_ = 0;         // bytes the last parse did not consume
  bool parsed_final_ = false;
  bool has_odd_ = false;  // a byte waits for its word's partner
  u8 odd_ = 0;
  u64 length_ = 0;  // bytes written, ranges included
};

class MemoryParsedStore final : public zn::parsed_store_port {
 public:
  MemoryParsedStore(Store* store, const zn::parsed_store_options& options)
      : store_(store),
        builder_(store, options.initial_reference_count),
        check_data_(options.check_data) {}

  u64 add_hashes(const zn_parsed_blocklet* blocklets, u64 count, u64* added) override {
    *added = 0;
    if (builder_.done() || failed_) return ended();
    for (u64 i = 0; i < count; i++) {
      if (!builder_.add_by_hash(blocklets[i])) return 0;
      ++*added;
    }
    return 0;
  }
  u64 add_blocklet(const zn_parsed_blocklet& b) override { return add_with_data(b); }
  u64 add_blocklet_matched(const zn_parsed_blocklet& b, bool) override { return add_with_data(b); }
  u64 get_offset() override { return builder_.offset(); }
  u64 get_length() override { return builder_.offset(); }
  u64 flush() override { return 0; }
  u64 get_summary(zn::parsed_store_summary* out) override {
    *out = builder_.counts();
    return 0;
  }
  u64 get_tag(u8* tag) override {
    if (failed_) return ended();
    return builder_.tag(tag);
  }
  u64 finish(const u8* tag) override {
    if (failed_) return ended();
    return builder_.finish(tag);
  }
  u64 cancel() override {
    if (builder_.done()) return ended();
    builder_.cancel();
    return 0;
  }
  bool is_done() override { return builder_.done() || failed_; }
  u64 operation_statistics(zn_operation_statistics* out) override {
    zn_operation_statistics_set(out, builder_.offset(), builder_.unique(), builder_.unique());
    return 0;
  }
  u64 stitch(const u8* source_tag, u64 source_offset, u64 length, bool store_corrupt, u64* stitched,
             bool* source_corrupt) override {
    *stitched = 0;
    *source_corrupt = false;
    if (failed_) return ended();
    return builder_.add_range(source_tag, source_offset, length, store_corrupt, stitched,
                              source_corrupt);
  }
  // Cut as a store stream of filter type 1 cuts, so the same bytes give
  // the same blocklets either way.
  u64 store_data(const void* data, u64 length, u64* added) override {
    *added = 0;
    if (builder_.done() || failed_) return ended();
    zn_blob_parser* parser = nullptr;
    u64 es = zn_blob_parser_create(store_->settings, nullptr, check_data_ ? 1 : 0, nullptr, 1,
                                   nullptr, &parser);
    const u8* in = static_cast<const u8*>(data);
    const u64 window = zn_blob_parser_buffer_size(store_->settings);
    std::vector<u8> buffer;
    for (u64 at = 0; es == 0;) {
      const u64 carried = buffer.size();
      const u64 fresh = std::min<u64>(window - carried, length - at);
      buffer.insert(buffer.end(), in + at, in + at + fresh);
      at += fresh;
      const bool last = at == length;
      es = zn_blob_parser_parse(parser, buffer.data(), carried, fresh, last);
      zn_parsed_blocklet b;
      while (es == 0 && zn_blob_parser_next_blocklet(parser, &b) == 1) {
        es = add_with_data(b);
        if (es == 0) ++*added;
      }
      if (es != 0 || last) break;
      buffer.erase(buffer.begin(), buffer.begin() + zn_blob_parser_get_consumed(parser));
    }
    if (parser != nullptr) zn_blob_parser_destroy(parser);
    if (es != 0 && !failed_) {
      failed_ = true;
      es_add(es, "Error storing BLOB.");
    }
    return es;
  }
  u64 add_cluster_blocklets(const zn_parsed_blocklet* blocklets, u64 count, u32 cluster,
                            bool tolerate_missing, u64* added) override {
    *added = 0;
    if (builder_.done() || failed_) return ended();
    for (u64 i = 0; i < count; i++) {
      const zn_parsed_blocklet& b = blocklets[i];
      if (!builder_.add_in_cluster(b, cluster, tolerate_missing)) {
        char hex[2 * ZN_BLOCKLET_HASH_MAX_WIDTH + 1] = {};
        misc_bintohex_buffer(b.hash.bytes, std::min<u64>(b.hash.width, ZN_BLOCKLET_HASH_MAX_WIDTH),
                             hex, sizeof(hex) - 1);
        const u64 es = es_create(ZN_ERROR_CORRUPTION, "Cluster %u does not contain blocklet: '%s'.",
                                 cluster, hex);
        es_add(es, "BLOB or blocklet data is missing or corrupt.");
        return es;
      }
      ++*added;
    }
    return 0;
  }
  // BLOBs here are kept in order without holes: the one place the next
  // blocklet may land is the end.
  u64 set_offset(u64 offset) override {
    if (builder_.done() || failed_) return ended();
    const u64 end = builder_.offset();
    if (offset < end)
      return es_create(ZN_ERROR_NOT_SUPPORTED, "Store does not support overwriting data.");
    if (offset > end)
      return es_create(ZN_ERROR_NOT_SUPPORTED,
                       "This store keeps BLOBs without holes: the next blocklet lands at %lu, "
                       "not %lu.",
                       static_cast<unsigned long>(end), static_cast<unsigned long>(offset));
    return 0;
  }
  // A stitched range is kept whole, not as its source's blocklets: it
  // holds no blocklet here.
  bool lookup(u64 position, u64* number, u64* start) override {
    *number = 0;
    *start = 0;
    u64 at = 0, n = 0;
    for (const Piece& p : builder_.building().pieces) {
      const bool range = (p.flags & kRange) != 0;
      if (position < at + p.unfiltered) {
        if (range) return false;
        *number = n;
        *start = at;
        return true;
      }
      at += p.unfiltered;
      if (!range) n++;
    }
    return false;
  }
  u64 find_blocklet(u64 offset, u64 length, bool* found, bool* more,
                    zn_parsed_blocklet* out) override {
    *found = false;
    *more = false;
    const std::vector<Piece>& pieces = builder_.building().pieces;
    u64 at = 0;
    for (size_t i = 0; i < pieces.size(); at += pieces[i].unfiltered, i++) {
      const Piece& p = pieces[i];
      if (at > offset) break;
      if (p.flags & kRange) continue;
      if (at < offset && offset < at + p.unfiltered)
        return es_create(ZN_ERROR_INVALID_ARGUMENT, "Blocklet does not start at given offset.");
      if (at != offset || p.unfiltered != length) continue;
      std::lock_guard<std::mutex> g(store_->mu);
      const Slot& s = store_->table.at(p.slot);
      const bool meta = (p.flags & ZN_BLOCKLET_META_DATA) != 0;
      const bool pattern = (p.flags & ZN_BLOCKLET_PATTERN) != 0;
      if (u64 es = zn_parsed_blocklet_initialise(
              out, nullptr, s.length, 0, s.length, meta ? 0 : p.unfiltered, p.flags & kPieceFlags,
              pattern ? 0 : cluster_of(p.slot), pattern ? s.fill * 0x01010101u : 0, s.hash,
              s.width))
        return es;
      *found = true;
      *more = i + 1 < pieces.size() && p.unfiltered == 0 && !(pieces[i + 1].flags & kRange);
      return 0;
    }
    return 0;
  }
  u64 get_blocklet_count() override { return builder_.counts().b; }
  u64 get_blob(zn::blob_properties* out) override {
    if (builder_.done() || failed_) return ended();
    out->reference_count = builder_.references();
    out->length = builder_.offset();
    out->header_flags = builder_.flags();
    out->lookup_flags = 0;
    return 0;
  }
  u32 get_blob_flags() override { return builder_.flags(); }
  u64 set_blob_flag(u32 flag, bool value) override {
    if (builder_.done() || failed_) return ended();
    builder_.set_flags(flag, value);
    return 0;
  }
  void destroy() override {
    builder_.cancel();
    delete this;
  }

 private:
  ~MemoryParsedStore() override = default;

  // Flagged, unchecked and missing blocklets alike: the table holds one
  // copy per hash and length, so a held one gains a reference.
  u64 add_with_data(const zn_parsed_blocklet& b) {
    if (builder_.done() || failed_) return ended();
    const u8* plain = b.data;
    if (b.flags & ZN_BLOCKLET_PATTERN) {
      plain = nullptr;
    } else if (b.flags & ZN_BLOCKLET_COMPRESSED) {
      if (u64 es = decode_compressed(b, &scratch_, &plain)) {
        failed_ = true;
        es_add(es, "Error storing BLOB.");
        return es;
      }
    } else if (plain == nullptr && b.length > 0) {
      failed_ = true;
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Blocklet without data. Error storing BLOB.");
    }
    builder_.add(b, plain);
    return 0;
  }

  Store* const store_;  // not owned
  Builder builder_;
  const bool check_data_;    // for the parser of a data segment
  std::vector<u8> scratch_;  // a decompressed blocklet
  bool failed_ = false;      // an add failed: nothing more but cancel
};

class MemoryMatch final : public zn::match_port {
 public:
  explicit MemoryMatch(Store* store) : store_(store) {}
  u64 match(const zn_parsed_blocklet* blocklets, u64 count, zn::match_entry* entries) override {
    std::lock_guard<std::mutex> g(store_->mu);
    for (u64 i = 0; i < count; i++) {
      zn::match_entry& e = entries[i];
      if (e.answer == zn::match_answer::present) continue;
      const zn_parsed_blocklet& b = blocklets[i];
      if (b.flags & ZN_BLOCKLET_PATTERN) {
        e = zn::match_entry{zn::match_answer::present, 0};
        continue;
      }
      const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
      if (found < 0) {
        const bool collision = store_->table.collides(b.hash.bytes, b.hash.width, b.length);
        e = zn::match_entry{collision ? zn::match_answer::collision : zn::match_answer::missing, 0};
        continue;
      }
      const u32 cluster = cluster_of(static_cast<u32>(found));
      e = zn::match_entry{zn::match_answer::present, cluster};
      if (store_->hook_count > 0) {
        store_->hook_count--;
        e.answer = store_->hook_answer;
        if (e.answer == zn::match_answer::unchecked) e.cluster = 0;
      }
    }
    return 0;
  }
  void destroy() override { delete this; }

 private:
  ~MemoryMatch() override = default;
  Store* const store_;  // not owned
};

class MemoryParsedRetrieval final : public zn::parsed_retrieval_port {
 public:
  MemoryParsedRetrieval(Store* store, std::shared_ptr<const BlobData> blob, bool patterns)
      : store_(store), blob_(std::move(blob)), patterns_(patterns) {}

  u64 blocklet_count() override { return blob_->pieces.size(); }
  u64 length() override { return blob_->length; }
  u64 get_blocklets(u64 count, zn_parsed_blocklet* out, u64* got) override {
    *got = 0;
    std::lock_guard<std::mutex> g(store_->mu);
    while (*got < count && next_ < blob_->pieces.size()) {
      const Piece& p = blob_->pieces[next_++];
      const Slot& s = store_->table.at(p.slot);
      const bool meta = (p.flags & ZN_BLOCKLET_META_DATA) != 0;
      const bool pattern = patterns_ && (p.flags & ZN_BLOCKLET_PATTERN) != 0;
      u32 flags = p.flags & (ZN_BLOCKLET_META_DATA | ZN_BLOCKLET_SKIPPED_FILTER);
      if (pattern) flags |= ZN_BLOCKLET_PATTERN;
      const u32 fill = pattern ? s.fill * 0x01010101u : 0;
      if (u64 es = zn_parsed_blocklet_initialise(
              &out[*got], nullptr, s.length, 0, s.length, meta ? 0 : p.unfiltered, flags,
              pattern ? 0 : cluster_of(p.slot), fill, s.hash, s.width))
        return es;
      ++*got;
    }
    return 0;
  }
  u64 start_job(u8* buffer, u64 size, zn_parsed_blocklet* blocklets, u64 count, u64,
                u64* job) override {
    Job j;
    u64 at = 0;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      for (u64 i = 0; i < count; i++) {
        zn_parsed_blocklet& b = blocklets[i];
        const i64 found = store_->table.find(b.hash.bytes, b.hash.width, b.length);
        if (found < 0) {
          j.error = es_create(ZN_ERROR_CORRUPTION, "Blocklet %lu of the job is not held.",
                              static_cast<unsigned long>(i));
          break;
        }
        const Slot& s = store_->table.at(static_cast<u32>(found));
        if (s.length > size - at) {
          j.error =
              es_create(ZN_ERROR_INVALID_ARGUMENT, "The job's buffer of %lu bytes is too small.",
                        static_cast<unsigned long>(size));
          break;
        }
        if (s.bytes != nullptr)
          std::memcpy(buffer + at, s.bytes, s.length);
        else
          std::memset(buffer + at, s.fill, s.length);
        b.data = buffer + at;
        at += s.length;
        j.count++;
      }
    }
    *job = ++jobs_;
    pending_[*job] = j;
    return 0;
  }
  u64 wait_job(u64 job, u64* count) override {
    *count = 0;
    auto it = pending_.find(job);
    if (it == pending_.end())
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "Unknown retrieval job %lu.",
                       static_cast<unsigned long>(job));
    const Job j = it->second;
    pending_.erase(it);
    if (j.error != 0) return j.error;
    *count = j.count;
    return 0;
  }
  void destroy() override {
    for (auto& p : pending_)
      if (p.second.error != 0) es_free(p.second.error);
    delete this;
  }

 private:
  struct Job {
    u64 error = 0;  // owned until waited for
    u64 count = 0;  // blocklets delivered
  };
  ~MemoryParsedRetrieval() override = default;

  Store* const store_;                          // not owned
  const std::shared_ptr<const BlobData> blob_;  // as it was at creation
  const bool patterns_;                         // placeholders come back as such
  u64 next_ = 0;                                // the next piece get_blocklets gives
  u64 jobs_ = 0;                                // the last job number given
  std::map<u64, Job> pending_;                  // started, not waited for
};

class MemoryRetrieveStream final : public zn::retrieve_stream_port {
 public:
  MemoryRetrieveStream(Store* store, std::string tag, std::shared_ptr<const BlobData> blob,
                       u32 flags, std::vector<Segment> segments)
      : store_(store),
        tag_(std::move(tag)),
        blob_(std::move(blob)),
        flags_(flags),
        segments_(std::move(segments)) {}

  u64 read(void* buffer, u64 length, u64* count) override {
    *count = std::min<u64>(length, blob_->length - position_);
    copy_segments(segments_, position_, *count, static_cast<u8*>(buffer));
    position_ += *count;
    return 0;
  }
  u64 seek(u64 offset) override {
    if (offset > blob_->length)
      return es_create(
          ZN_ERROR_INVALID_ARGUMENT, "Seek to %lu beyond the end of the BLOB (%lu bytes).",
          static_cast<unsigned long>(offset), static_cast<unsigned long>(blob_->length));
    position_ = offset;
    return 0;
  }
  u64 tell() override { return position_; }
  u64 length() override { return blob_->length; }
  bool at_end() override { return position_ >= blob_->length; }
  bool test_blob_flag(u32 flag) override { return (flags_ & flag) == flag; }
  u64 check_hash() override {
    // A BLOB marked corrupt stands for one whose bytes no longer hash to
    // its tag.
    if (flags_ & zn::ZN_BLOB_FLAG_CORRUPT) return mismatch();
    if (store_->tag_mode == 2) return 0;
    signature* h = sg_create(store_->hash_id);
    std::string bytes;
    if (store_->tag_mode == 0) {
      for (const Segment& s : segments_) {
        bytes.resize(s.length);
        copy_segments(segments_, s.blob_offset, s.length, reinterpret_cast<u8*>(bytes.data()));
        sg_add_block(h, bytes.data(), bytes.size());
      }
    } else {
      // Every blocklet rehashed from its bytes, in BLOB order.
      signature* one = sg_create(store_->hash_id);
      std::vector<Segment> range;
      for (const Piece& p : blob_->pieces) {
        if (p.flags & kRange) {
          const Range& r = blob_->ranges[p.slot];
          range.clear();
          {
            std::lock_guard<std::mutex> g(store_->mu);
            auto src = store_->blobs.find(r.source);
            if (src != store_->blobs.end())
              es_free_if(store_->resolve(*src->second.data, r.offset, r.length, 0, &range));
          }
          bytes.resize(r.length);
          copy_segments(range, 0, r.length, reinterpret_cast<u8*>(bytes.data()));
          hash_run(store_, reinterpret_cast<const u8*>(bytes.data()), bytes.size(), h);
          continue;
        }
        Slot s;
        {
          std::lock_guard<std::mutex> g(store_->mu);
          s = store_->table.at(p.slot);
        }
        if (s.bytes != nullptr)
          bytes.assign(reinterpret_cast<const char*>(s.bytes), s.length);
        else
          bytes.assign(s.length, static_cast<char>(s.fill));
        u8 answer[SG_MAX_WIDTH];
        sg_whole(one, bytes.data(), bytes.size(), answer);
        sg_add_block(h, answer, sg_get_width(one));
      }
      sg_destroy(one);
    }
    u8 answer[SG_MAX_WIDTH];
    sg_retrieve(h, answer);
    const bool same =
        std::memcmp(answer, tag_.data(), std::min<u64>(tag_.size(), sg_get_width(h))) == 0;
    sg_destroy(h);
    return same ? 0 : mismatch();
  }
  u64 issue(zn::retrieve_request* const* requests, u64 count) override {
    for (u64 i = 0; i < count; i++) {
      requests[i]->token = ++tokens_;
      pending_.push_back(requests[i]);
    }
    return 0;
  }
  // Requests complete in issue order, each when asked for.
  u64 next(u32, zn::retrieve_request** out) override {
    *out = nullptr;
    if (pending_.empty())
      return es_create(ZN_ERROR_INVALID_ARGUMENT, "No asynchronous request is outstanding.");
    zn::retrieve_request* r = pending_.front();
    pending_.pop_front();
    if (cancelled_.erase(r->token) > 0) {
      r->error = es_create(ZN_ERROR_CANCELLED, "Request cancelled.");
    } else if (r->buffer.offset > r->buffer.end) {
      r->error = es_create(ZN_ERROR_INVALID_ARGUMENT, "Buffer offset %u beyond its end %u.",
                           r->buffer.offset, r->buffer.end);
    } else {
      const u64 size = blob_->length;
      const u64 start = std::min(r->blob_offset, size);
      const u64 room = r->buffer.end - r->buffer.offset;
      const u64 n = std::min<u64>({r->length, size - start, room});
      copy_segments(segments_, start, n, r->buffer.data + r->buffer.offset);
      r->data_length = static_cast<u32>(n);
    }
    *out = r;
    return 0;
  }
  u64 cancel(u64 token) override {
    for (zn::retrieve_request* r : pending_) {
      if (r->token == token) {
        cancelled_.insert(token);
        return 0;
      }
    }
    return es_create(ZN_ERROR_INVALID_ARGUMENT, "Request token 0x%lx is invalid.",
                     static_cast<unsigned long>(token));
  }
  void destroy() override { delete this; }

 private:
  ~MemoryRetrieveStream() override = default;

  static void es_free_if(u64 es) {
    if (es != 0) es_free(es);
  }
  u64 mismatch() const {
    return es_create(ZN_ERROR_CORRUPTION, "The data of BLOB %s does not match its tag.",
                     hex_of(tag_).c_str());
  }

  Store* const store_;                          // not owned
  const std::string tag_;                       // the BLOB's tag
  const std::shared_ptr<const BlobData> blob_;  // as it was at creation
  const u32 flags_;                             // its header flags then
  const std::vector<Segment> segments_;         // its bytes, ranges resolved
  u64 position_ = 0;
  u64 tokens_ = 0;                             // the last token given
  std::deque<zn::retrieve_request*> pending_;  // issued, in order; not owned
  std::set<u64> cancelled_;                    // tokens cancelled while pending
};

class MemorySession final : public zn::session_port {
 public:
  explicit MemorySession(Store* store) : store_(store) {}

  u64 operation_start() override {
    if (in_operation_) return es_create(ZN_ERROR_CALL_ORDER, "Already in operation.");
    in_operation_ = true;
    return 0;
  }
  bool in_operation() override { return in_operation_; }
  u64 operation_finish() override {
    in_operation_ = false;
    return 0;
  }
  u64 find_blob(const u8* tag, zn::blob_properties* out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return blob_not_found(t);
    out->reference_count = it->second.references;
    out->length = it->second.data->length;
    out->header_flags = it->second.flags;
    out->lookup_flags = 0;
    return 0;
  }
  // The cluster figures are those of the blocklets' synthetic cluster
  // numbers; 0 for a BLOB without blocklets of its own.
  u64 query_blob(const u8* tag, zn::blob_query* out) override {
    *out = zn::blob_query{};
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[ZN_STAT_OP_QUERY_BLOB_COUNT]++;
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return 0;
    out->reference_count = static_cast<u32>(std::min<u64>(it->second.references, 0xFFFFFFFFu));
    out->length = it->second.data->length;
    out->flags = it->second.flags;
    std::set<u32> clusters;
    for (const Piece& p : it->second.data->pieces)
      if ((p.flags & kRange) == 0) clusters.insert(cluster_of(p.slot));
    if (!clusters.empty()) {
      out->unique_clusters = static_cast<u32>(clusters.size());
      out->lowest_cluster = *clusters.begin();
      out->highest_cluster = *clusters.rbegin();
    }
    return 0;
  }
  u64 query_blob_length(const u8* tag, bool* exists, u64* length) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[ZN_STAT_OP_QUERY_BLOB_COUNT]++;
    auto it = store_->blobs.find(t);
    *exists = it != store_->blobs.end();
    *length = *exists ? it->second.data->length : 0;
    return 0;
  }
  u64 add_statistic(u32 id, i64 amount) override {
    std::lock_guard<std::mutex> g(store_->mu);
    store_->statistics[id] += amount;
    return 0;
  }
  u64 tag_width() override { return store_->tag_width; }
  u64 create_store_stream(const zn::store_stream_options& options, hx_observe_t*,
                          zn::store_stream_port** out) override {
    zn_blob_parser* parser = nullptr;
    if (u64 es =
            zn_blob_parser_create(store_->settings, nullptr, options.check_data ? 1 : 0, nullptr,
                                  static_cast<u8>(options.filter_type), nullptr, &parser))
      return es;
    *out = new MemoryStoreStream(store_, options, parser);
    return 0;
  }
  u64 create_retrieve_stream(const u8* tag, u32, hx_observe_t*,
                             zn::retrieve_stream_port** out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::shared_ptr<const BlobData> data;
    u32 flags = 0;
    std::vector<Segment> segments;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(t);
      if (it == store_->blobs.end()) return blob_not_found(t);
      data = it->second.data;
      flags = it->second.flags;
      if (u64 es = store_->resolve(*data, 0, data->length, 0, &segments)) return es;
    }
    *out = new MemoryRetrieveStream(store_, t, std::move(data), flags, std::move(segments));
    return 0;
  }
  u64 create_parsed_store(const zn::parsed_store_options& options,
                          zn::parsed_store_port** out) override {
    *out = new MemoryParsedStore(store_, options);
    return 0;
  }
  u64 create_match(zn::match_port** out) override {
    *out = new MemoryMatch(store_);
    return 0;
  }
  u64 increment_reference_count(const u8* tag, u64 count, bool allow_corrupt,
                                zn_operation_statistics* out) override {
    if (store_->tag_mode == 2)
      return not_supported("This operation is not supported for Zarnels using BLOB sequence tags.");
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::lock_guard<std::mutex> g(store_->mu);
    auto it = store_->blobs.find(t);
    if (it == store_->blobs.end()) return blob_not_found(t);
    if ((it->second.flags & zn::ZN_BLOB_FLAG_CORRUPT) && !allow_corrupt)
      return es_create(ZN_ERROR_CORRUPTION, "Blob corrupt flag set.");
    it->second.references += count;
    if (out != nullptr) zn_operation_statistics_set(out, it->second.data->length, 0, 0);
    return 0;
  }
  u64 create_parsed_retrieval(const u8* tag, u64, bool patterns,
                              zn::parsed_retrieval_port** out) override {
    const std::string t(reinterpret_cast<const char*>(tag), store_->tag_width);
    std::shared_ptr<const BlobData> data;
    {
      std::lock_guard<std::mutex> g(store_->mu);
      auto it = store_->blobs.find(t);
      if (it == store_->blobs.end()) return blob_not_found(t);
      data = it->second.data;
    }
    // A stitched range has no blocklets of its own to offer.
    if (!data->ranges.empty())
      return not_supported("Parsed retrieval of a BLOB with stitched ranges is not supported.");
    *out = new MemoryParsedRetrieval(store_, std::move(data), patterns);
    return 0;
  }
  void end() override { delete this; }

 private:
  ~MemorySession() override = default;

  Store* const store_;         // not owned; lives with the engine
  bool in_operation_ = false;  // between operation_start and operation_finish
};

}  // namespace

// ---- Pools.

class MemoryPool final : public zn::pool_port {
 public:
  MemoryPool(MemoryEngine* engine, Store* store, std::string root, zn_settings* settings)
      : engine_(engine), store_(store), root_(std::move(root)), settings_(settings) {}

  u64 open(u32, u32, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    if (open_) return es_create(ZN_ERROR_BUSY, "The store \"%s\" is already open.", root_.c_str());
    open_ = true;
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->opens_++;
    return 0;
  }
  // The data stays with the engine's store: a later pool for the root
  // finds it again.
  u64 close(bool, log_object*) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!open_) return 0;
    open_ = false;
    std::lock_guard<std::mutex> e(engine_->mu_);
    engine_->closes_++;
    return 0;
  }
  zn_settings* settings() override { return settings_; }
  const char* root_directory() const override { return root_.c_str(); }
  // The store publishes no values of its own: the link is only kept.
  u64 attach_observe(hx_observe_t* observe) override {
    std::lock_guard<std::mutex> g(mu_);
    observe_ = observe;
    return 0;
  }
  u64 detach_observe() override {
    std::lock_guard<std::mutex> g(mu_);
    observe_ = nullptr;
    return 0;
  }
  u64 begin_session(log_object*, zn::session_port** out) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!open_)
      return es_create(ZN_ERROR_CALL_ORDER, "The store \"%s\" is not open.", root_.c_str());
    *out = new MemorySession(store_);
    return 0;
  }
  void destroy() override { delete this; }

 private:
  ~MemoryPool() override { zn_settings_destroy(settings_); }

  MemoryEngine* engine_;            // the engine that made it
  Store* store_;                    // the root's store; lives with the engine
  const std::string root_;          // the root directory as given
  zn_settings* const settings_;     // the template with the store's id; owned
  std::mutex mu_;                   // guards the two fields below
  bool open_ = false;               // between a successful open and close
  hx_observe_t* observe_{nullptr};  // the attached observe object, not owned
};

MemoryEngine::MemoryEngine(zn_settings* settings) : settings_(settings) {}

MemoryEngine::~MemoryEngine() { zn_settings_destroy(settings_); }

u64 MemoryEngine::create_pool(const char* root_directory, log_object*, zn::pool_port** out) {
  std::string root = root_directory != nullptr ? root_directory : "";
  zn_settings* s = zn_settings_create();
  zn_settings_copy(settings_, s);
  Store* store = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::unique_ptr<Store>& slot = stores_[root];
    if (!slot) {
      zn_settings* own = zn_settings_create();
      zn_settings_copy(settings_, own);
      zn_settings_set_repository_id(own, zn_settings_new_repository_id());
      slot.reset(new Store(zn_settings_get_repository_id(own), own));
    }
    store = slot.get();
    zn_settings_set_repository_id(s, store->repository_id);
  }
  *out = new MemoryPool(this, store, root, s);
  return 0;
}

size_t MemoryEngine::store_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return stores_.size();
}

uint64_t MemoryEngine::repository_id(const std::string& root) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stores_.find(root);
  return it == stores_.end() ? 0 : it->second->repository_id;
}

MemoryEngine::Store* MemoryEngine::find_store(const std::string& root) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = stores_.find(root);
  return it == stores_.end() ? nullptr : it->second.get();
}

uint64_t MemoryEngine::blocklet_count(const std::string& root) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->table.live;
}

uint64_t MemoryEngine::blob_count(const std::string& root) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  return s->blobs.size();
}

int64_t MemoryEngine::statistic(const std::string& root, uint32_t id) const {
  Store* s = find_store(root);
  if (s == nullptr) return 0;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->statistics.find(id);
  return it == s->statistics.end() ? 0 : it->second;
}

bool MemoryEngine::mark_corrupt(const std::string& root, const std::string& tag) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  auto it = s->blobs.find(tag);
  if (it == s->blobs.end()) return false;
  it->second.flags |= zn::ZN_BLOB_FLAG_CORRUPT;
  return true;
}

bool MemoryEngine::set_match_hook(const std::string& root, zn::match_answer answer,
                                  uint64_t count) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  s->hook_answer = answer;
  s->hook_count = count;
  return true;
}

bool MemoryEngine::lose_matched(const std::string& root, uint64_t count) {
  Store* s = find_store(root);
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> g(s->mu);
  s->lose_count = count;
  return true;
}

std::vector<MemoryEngine::Store*> MemoryEngine::all_stores() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Store*> out;
  for (const auto& s : stores_) out.push_back(s.second.get());
  return out;
}

size_t MemoryEngine::set_match_hook_everywhere(zn::match_answer answer, uint64_t count) {
  const std::vector<Store*> stores = all_stores();
  for (Store* s : stores) {
    std::lock_guard<std::mutex> g(s->mu);
    s->hook_answer = answer;
    s->hook_count = count;
  }
  return stores.size();
}

size_t MemoryEngine::lose_matched_everywhere(uint64_t count) {
  const std::vector<Store*> stores = all_stores();
  for (Store* s : stores) {
    std::lock_guard<std::mutex> g(s->mu);
    s->lose_count = count;
  }
  return stores.size();
}

MemoryEngine::Totals MemoryEngine::totals() const {
  Totals t;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    t.stores++;
    t.blobs += s->blobs.size();
    t.blocklets += s->table.live;
    t.unique_bytes += s->table.live_bytes;
  }
  return t;
}

size_t MemoryEngine::mark_corrupt_everywhere(const std::string& tag) {
  size_t marked = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    it->second.flags |= zn::ZN_BLOB_FLAG_CORRUPT;
    marked++;
  }
  return marked;
}

size_t MemoryEngine::flip_everywhere(const std::string& tag) {
  size_t flipped = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end() || it->second.data->length == 0) continue;
    // Blocklet bytes are shared with every BLOB that holds them: the BLOB
    // gets bytes of its own instead (read in place of its pieces), one of
    // them changed.
    std::vector<Segment> segments;
    const BlobData& old = *it->second.data;
    if (u64 es = s->resolve(old, 0, old.length, 0, &segments)) {
      es_free(es);
      continue;
    }
    auto bytes = std::make_shared<std::string>(old.length, '\0');
    copy_segments(segments, 0, old.length, reinterpret_cast<u8*>(bytes->data()));
    (*bytes)[bytes->size() / 2] ^= 0x01;
    auto data = std::make_shared<BlobData>(old);
    data->rebuilt = std::move(bytes);
    it->second.data = std::move(data);
    flipped++;
  }
  return flipped;
}

bool MemoryEngine::find_blob_anywhere(const std::string& tag, BlobInfo* out) const {
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    *out = BlobInfo{it->second.references, it->second.data->length, it->second.flags};
    return true;
  }
  return false;
}

bool MemoryEngine::read_blob_anywhere(const std::string& tag, uint64_t offset, uint64_t length,
                                      unsigned char* out, uint64_t* got) const {
  *got = 0;
  for (Store* s : all_stores()) {
    std::lock_guard<std::mutex> g(s->mu);
    auto it = s->blobs.find(tag);
    if (it == s->blobs.end()) continue;
    const BlobData& blob = *it->second.data;
    const u64 from = std::min<u64>(offset, blob.length);
    const u64 n = std::min<u64>(length, blob.length - from);
    std::vector<Segment> segments;
    if (u64 es = s->resolve(blob, from, n, 0, &segments)) {
      es_free(es);
      return false;
    }
    copy_segments(segments, 0, n, out);
    *got = n;
    return true;
  }
  return false;
}

uint64_t MemoryEngine::opens() const {
  std::lock_guard<std::mutex> g(mu_);
  return opens_;
}

uint64_t MemoryEngine::closes() const {
  std::lock_guard<std::mutex> g(mu_);
  return closes_;
}

}  // namespace vexa
