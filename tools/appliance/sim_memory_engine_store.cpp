// One store of the in-memory engine. See sim_memory_engine_store.h.
#include "tools/appliance/sim_memory_engine_store.h"

#include <algorithm>
#include <cstring>

#include "halvex/foundation/hx_error.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace vexa {
namespace memory {

Store::Store(uint64_t id, zn_settings* s)
    : repository_id(id),
      settings(s),
      tag_mode(static_cast<u32>(zn_settings_get_integer(s, ZN_SETTING_BLOBTag))),
      hash_id(zn_settings_get_hash_function(s)),
      tag_width(zn_settings_get_tag_width(s)) {}

Store::~Store() { zn_settings_destroy(settings); }

u32 Store::enter(const zn_parsed_blocklet& b, const u8* plain, bool* fresh) {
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

void Store::release(const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    if (p.flags & kRange) continue;
    Slot& s = table.at(p.slot);
    if (s.references > 0 && --s.references == 0) {
      table.live--;
      if (s.bytes != nullptr) table.live_bytes -= s.length;
    }
  }
}

u64 Store::layout_of(const BlobData& blob, std::shared_ptr<const MetaLayout>* out) {
  if ((*out = blob.meta_layout.lock())) return 0;
  // The records as a retrieve of the stored BLOB has always put them back:
  // each meta-data blocklet's records in piece order (a later blocklet may
  // replace records of an earlier one), then checked to lie in order,
  // apart, and within 64 bits.
  zn_meta_data_array* records = zn_meta_data_array_create();
  u64 es = 0;
  for (const Piece& p : blob.pieces) {
    if ((p.flags & kRange) || !(p.flags & ZN_BLOCKLET_META_DATA)) continue;
    const Slot& s = table.at(p.slot);
    if ((es = zn_meta_data_array_deserialise(records, s.bytes, s.length))) break;
  }
  auto layout = std::make_shared<MetaLayout>();
  auto bytes = std::make_shared<std::string>();
  const u64 count = es == 0 ? zn_meta_data_array_get_count(records) : 0;
  bytes->reserve(zn_meta_data_array_get_used(records));
  u64 before = 0;
  u64 previous_end = 0;
  for (u64 i = 0; i < count && es == 0; i++) {
    const zn_meta_data* r = zn_meta_data_array_get(records, i);
    u64 end = 0;
    if (__builtin_add_overflow(r->offset, r->length, &end) || r->offset < previous_end) {
      es = es_create(ZN_ERROR_CORRUPTION, "Meta-data does not fit the BLOB.");
      break;
    }
    previous_end = end;
    layout->records.push_back(MetaLayout::Record{r->offset, r->length, bytes->size(), before});
    bytes->append(reinterpret_cast<const char*>(r->data), r->length);
    before += r->length;
  }
  zn_meta_data_array_destroy(records);
  if (es != 0) return es;
  for (const Piece& p : blob.pieces) {
    if (p.flags & kRange)
      layout->stripped += blob.ranges[p.slot].length;
    else if (!(p.flags & ZN_BLOCKLET_META_DATA))
      layout->stripped += table.at(p.slot).length;
  }
  layout->bytes = std::move(bytes);
  blob.meta_layout = layout;
  layouts_.push_back(layout);
  if (layouts_.size() > kLayouts) layouts_.erase(layouts_.begin());
  *out = std::move(layout);
  return 0;
}

u64 Store::resolve(const BlobData& blob, u64 offset, u64 length, u64 at,
                   std::vector<Segment>* out) {
  // A flipped BLOB is read from its own bytes.
  if (blob.rebuilt) {
    const u64 n = std::min(length, blob.length - std::min(offset, blob.length));
    if (n > 0)
      out->push_back(Segment{at, n, reinterpret_cast<const u8*>(blob.rebuilt->data()) + offset, -1,
                             blob.rebuilt});
    return 0;
  }
  if (!blob.has_meta) return resolve_data(blob, offset, length, at, out);
  // A filtered BLOB: a byte inside a record is the record's; any other is
  // the stripped data's, less the record bytes before it. Stripped data
  // shorter than the BLOB leaves zeros, as putting the records back into a
  // zeroed copy did. The gaps between records are one run of stripped
  // data, resolved once and cut at the records.
  std::shared_ptr<const MetaLayout> layout;
  if (u64 es = layout_of(blob, &layout)) return es;
  length = std::min(length, blob.length - std::min(offset, blob.length));
  const std::vector<MetaLayout::Record>& records = layout->records;
  const u8* record_bytes = reinterpret_cast<const u8*>(layout->bytes->data());
  const auto first =
      std::upper_bound(records.begin(), records.end(), offset,
                       [](u64 o, const MetaLayout::Record& r) { return o < r.offset + r.length; });
  // The stripped run: where it starts, and how much of it the range takes.
  u64 run_start = 0;
  if (first == records.end())
    run_start = offset - layout->bytes->size();
  else if (first->offset <= offset)
    run_start = first->offset - first->before;  // just past that record
  else
    run_start = offset - first->before;
  u64 run_length = 0;
  {
    u64 o = offset, left = length;
    for (auto r = first; left > 0;) {
      if (r != records.end() && r->offset <= o) {
        const u64 n = std::min(r->offset + r->length - o, left);
        o += n;
        left -= n;
        ++r;
        continue;
      }
      const u64 n = r != records.end() ? std::min(left, r->offset - o) : left;
      run_length += n;
      o += n;
      left -= n;
    }
  }
  const u64 have = layout->stripped - std::min(run_start, layout->stripped);
  std::vector<Segment> run;
  if (u64 es = resolve_data(blob, run_start, std::min(run_length, have), 0, &run)) return es;
  // Cuts `n` bytes of the run from run position `from` into out at `at`.
  size_t k = 0;
  auto take = [&](u64 from, u64 n, u64 place) {
    while (n > 0) {
      while (k < run.size() && run[k].blob_offset + run[k].length <= from) k++;
      if (k == run.size()) {
        out->push_back(Segment{place, n, nullptr, 0, nullptr});
        return;
      }
      const Segment& s = run[k];
      const u64 skip = from - s.blob_offset;
      const u64 m = std::min(s.length - skip, n);
      out->push_back(
          Segment{place, m, s.data != nullptr ? s.data + skip : nullptr, s.fill, s.keep});
      from += m;
      place += m;
      n -= m;
    }
  };
  u64 o = offset, left = length, position = 0;
  for (auto r = first; left > 0;) {
    if (r != records.end() && r->offset <= o) {
      const u64 from = o - r->offset;
      const u64 n = std::min(r->length - from, left);
      if (n > 0) out->push_back(Segment{at, n, record_bytes + r->at + from, -1, layout->bytes});
      at += n;
      o += n;
      left -= n;
      ++r;
      continue;
    }
    const u64 n = r != records.end() ? std::min(left, r->offset - o) : left;
    take(position, n, at);
    position += n;
    at += n;
    o += n;
    left -= n;
  }
  return 0;
}

u64 Store::resolve_data(const BlobData& blob, u64 offset, u64 length, u64 at,
                        std::vector<Segment>* out) {
  u64 start = 0;
  for (const Piece& p : blob.pieces) {
    if (length == 0) return 0;
    const bool range = (p.flags & kRange) != 0;
    if (!range && (p.flags & ZN_BLOCKLET_META_DATA)) continue;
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

}  // namespace memory
}  // namespace vexa
