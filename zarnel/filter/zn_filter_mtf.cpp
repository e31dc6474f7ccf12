/*
 * Walks a run of tagged blocks, stream headers and descriptors, and folds them into one result.
 * Blocks without recorded data are added to the header; the first data stream fixes where the
 * header ends and the data begins, and blocks found after that data become a trailing meta-data
 * marker. The flags gathered in the loop decide which result is built after it. No context is
 * used: each examination works from its own bytes and locals.
 */
#include "zarnel/filter/zn_filter_mtf.h"

#include <algorithm>
#include <cstring>

#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u64 kStream = 22;
constexpr u64 kDescriptor = 52;

// kRecorded: s and e bound a data stream. kStructure: at least one block without data was passed.
// kStop: padding ends the walk, and e is a length. kCut: a boundary is wanted at the data end,
// which matters only with kRecorded.
enum : u32 { kRecorded = 1, kStructure = 2, kStop = 4, kCut = 8 };

// The 34 tags, sorted, with their kind: true for a stream header.
struct tag_kind {
  char tag[5];
  bool stream;
};
// Must stay in byte order of the four tag characters, because find_tag does a binary search.
const tag_kind kTags[] = {
    {"ADAT", true},  {"CFIL", false}, {"CPAD", true},  {"CRPT", true},  {"CSUM", true},
    {"DIRB", false}, {"EOTM", false}, {"ESET", false}, {"ESPB", false}, {"FDD2", true},
    {"FILE", false}, {"FNAM", true},  {"MAP2", true},  {"MFID", true},  {"NACL", true},
    {"NTEA", true},  {"NTED", true},  {"NTOI", true},  {"NTPR", true},  {"NTQP", true},
    {"NTQU", true},  {"NTRP", true},  {"OTCP", true},  {"PNAM", true},  {"SFMB", false},
    {"SMP2", true},  {"SPAD", true},  {"SPAR", true},  {"SSET", false}, {"STAN", true},
    {"TAPE", false}, {"TFDD", true},  {"TSMP", true},  {"VOLB", false},
};

const tag_kind* find_tag(const u8* p) {
  auto less = [](const tag_kind& a, const u8* key) { return std::memcmp(a.tag, key, 4) < 0; };
  const tag_kind* end = kTags + sizeof kTags / sizeof kTags[0];
  const tag_kind* t = std::lower_bound(kTags, end, p, less);
  return t != end && std::memcmp(t->tag, p, 4) == 0 ? t : nullptr;
}

bool is(const u8* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// XORs the 16-bit words and compares the result with the word right after them: 10 words fill a
// 22-byte stream header, 25 a 52-byte descriptor.
bool xor_ok(const u8* p, u32 words) {
  u16 x = 0;
  for (u32 i = 0; i < words; ++i) x ^= zn_filter_le16(p + 2 * i);
  return x == zn_filter_le16(p + 2 * words);
}

i64 mtf_magic_offset(void*, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr ? 0 : -1;
}

}  // namespace

u32 mivo_filter_mtf_examine(void*, log_object*, zn_filter_result* result, u64*, i64 position,
                            const u8* h, u32 available) {
  if (result == nullptr || h == nullptr) return MIVO_FILTER_ERROR;
  u64 o = 0;  // where the next block begins
  u64 s = 0;  // meta-data length before the data
  u64 e = 0;  // data end (or a length, after SPAD and ESPB)
  u32 flags = 0;
  bool not_found = false;
  bool bad = false;  // a field out of range: no header
  const u64 avail = available;
  while (!(flags & kStop)) {
    // Up to three zero bytes plus a four-byte tag make 7. A shortage after earlier blocks does not
    // discard them: the code after the loop can replace PARTIAL with a header that ends at o.
    if (avail < o + 7) {
      result->type = MIVO_FILTER_PARTIAL;
      break;
    }
    u64 b = o;
    while (b < o + 3 && h[b] == 0) ++b;
    if (h[b] == 0) {
      not_found = true;
      break;
    }
    const tag_kind* tag = find_tag(h + b);
    if (tag == nullptr) {
      not_found = true;
      break;
    }
    const u8* t = h + b;
    if (tag->stream) {
      if ((flags & kRecorded) && (is(t, "MAP2") || is(t, "SMP2") || is(t, "SPAD") ||
                                  is(t, "SPAR") || is(t, "STAN") || is(t, "TSMP"))) {
        break;  // a second data stream starts the next header
      }
      if (avail < b + kStream) {
        result->type = MIVO_FILTER_PARTIAL;
        break;
      }
      if (!xor_ok(t, 10)) {
        not_found = true;
        break;
      }
      u64 length = zn_filter_le64(t + 8);
      u16 fs = zn_filter_le16(t + 4);
      u16 media = zn_filter_le16(t + 6);
      bool ok = length <= 0x7FFFFFFFFFFFFFFEull && fs <= 15 && media < 128 && (media & 6) != 4;
      if (fs & 8) {
        if (length > 0 && !is(t, "SPAR")) ok = false;
        if (length == 0 && !is(t, "STAN")) ok = false;
      } else if (length == 0 && !is(t, "SPAD")) {
        ok = false;
      }
      // The data end must fit the signed positions (an overflow is no header).
      u64 d = 0;
      if (!ok || __builtin_add_overflow(b + kStream, length, &d) || d > INT64_MAX) {
        bad = true;
        break;
      }
      if (length == 0) {
        flags |= kStructure;
      } else if (is(t, "MAP2") || is(t, "SMP2")) {
        s = b + kStream;
        e = d;
        flags |= kRecorded | kCut;
      } else if (is(t, "SPAR") || is(t, "TSMP")) {
        // The first 8 bytes of the stream count as meta-data, so a length of exactly 8 leaves no
        // data.
        if (length < 8) {
          bad = true;
          break;
        }
        if (length > 8) {
          s = b + kStream + 8;
          e = d;
          flags |= kRecorded | kCut;
        } else {
          flags |= kStructure;
        }
      } else if (is(t, "SPAD")) {
        if (length > UINT32_MAX) {
          bad = true;
          break;
        }
        s = b + kStream;
        // A length here, not an end: the padding marker built after the loop starts at s and runs
        // for e bytes.
        e = length;
        flags |= kStop;
      } else if (is(t, "STAN")) {
        s = b + kStream;
        e = d;
        flags |= kRecorded;
        if ((media & 6) == 2) {
          flags &= ~kCut;  // the data continues in a later stream
        } else {
          flags |= kCut;
        }
      } else {
        // Lengths in the result are 32 bits: before any data the limit applies to the whole
        // header, after it only to the part behind the data end.
        if (d - ((flags & kRecorded) ? e : 0) > UINT32_MAX) {
          bad = true;
          break;
        }
        flags |= kStructure;
      }
      o = d;
    } else {
      // Padding after recorded data is left for the next header, as with SPAD above, so kStop and
      // kRecorded are never both set.
      if ((flags & kRecorded) && is(t, "ESPB")) break;
      if (avail < b + kDescriptor) {
        result->type = MIVO_FILTER_PARTIAL;
        break;
      }
      if (!xor_ok(t, 25)) {
        not_found = true;
        break;
      }
      u16 first_event = zn_filter_le16(t + 8);
      if (t[48] > 2 || first_event < kDescriptor) {
        bad = true;
        break;
      }
      if (is(t, "ESPB")) {
        if (first_event > kDescriptor) {
          s = b + kDescriptor;
          // With first_event 1024 and b = 0 the header is 52 bytes, the padding 972 bytes from 52,
          // and the next header is at 1024.
          e = first_event - kDescriptor;
          flags |= kStop;
        } else {
          flags |= kStructure;
        }
      } else {
        if (first_event == kDescriptor) {
          bad = true;
          break;
        }
        flags |= kStructure | kCut;
      }
      o = b + first_event;
    }
  }

  if (not_found || bad) {
    result->type = MIVO_FILTER_NONE;
    // An unknown tag or a wrong checksum keeps the blocks already passed; a field out of range
    // drops them all.
    if (bad) return 0;
  }
  i64 next = 0;
  if (!(flags & kRecorded) && !(flags & kStop)) {
    if ((flags & kStructure) && o <= UINT32_MAX && zn_filter_add(position, o, &next)) {
      result->type = MIVO_FILTER_HEADER;
      result->header_length = static_cast<u32>(o);
      result->next_header_offset = next;
    }
    return 0;
  }
  i64 data_end = 0;
  if (s > UINT32_MAX || !zn_filter_add(position, o, &next) ||
      ((flags & kRecorded) &&
       (!zn_filter_add(position, e, &data_end) || o - std::min(o, e) > UINT32_MAX))) {
    result->type = MIVO_FILTER_NONE;
    return 0;
  }
  result->type = MIVO_FILTER_HEADER;
  result->header_length = static_cast<u32>(s);
  result->next_header_offset = next;
  if (!(flags & kRecorded)) {
    result->marker_type = MIVO_MARKER_PADDING;
    result->marker_offset = position + static_cast<i64>(s);
    result->marker_length = static_cast<u32>(e);
    return 0;
  }
  if (flags & kCut) {
    result->boundary = 1;
    result->boundary_offset = data_end;
  }
  // Blocks behind the data were walked too: with the data ending at 500 and o at 600, the marker
  // covers 100 bytes from 500.
  if (o > e) {
    result->marker_type = MIVO_MARKER_METADATA;
    result->marker_offset = data_end;
    result->marker_length = static_cast<u32>(o - e);
  }
  return 0;
}

void mivo_filter_mtf_register(zn_filter_registration* r) {
  // 55 is three zero bytes plus a 52-byte descriptor.
  zn_filter_fill_registration(r, "mtf", ZN_FILTER_TYPE_MTF, "1.x", 1, "STAN", 4, 55);
  r->create = zn_filter_create_none;
  r->process_header = mivo_filter_mtf_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = zn_filter_advance_none;
  r->get_magic_offset = mtf_magic_offset;
  r->destroy = zn_filter_destroy_none;
}
