/*
 * Follows TSM streams by recognising one header at a time and predicting where the next one
 * starts. mivo_filter_tsm_examine judges the bytes at a position by what tsm_context expects
 * there: a ZMNP frame header, the SEFR frame header behind it, or a verb. The first verb is sought
 * in SEFR data by its two-byte mark; later ones follow from verb lengths. All trackers hold
 * offsets in the coordinates of the position argument, so tsm_advance must shift them when a
 * buffer is consumed. A rejected header clears the trackers, and following restarts at a ZMNP
 * header.
 */
#include "zarnel/filter/zn_filter_tsm.h"

#include <algorithm>
#include <cstring>

#include "halvex/containers/hx_scanner.h"
#include "halvex/disk/hx_disk_log.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/filter/zn_filter_common.h"

namespace {

constexpr u32 kZmnp = 48;
constexpr u32 kSefr = 32;
constexpr u32 kFrames = kZmnp + kSefr;
constexpr u32 kMaxZmnpPayload = 0x40000;
// 48 less than kMaxZmnpPayload. It also caps the distance from one header's end to the next header
// in mivo_filter_tsm_examine.
constexpr u32 kMaxSefrPayload = 0x3FFD0;
constexpr u32 kMaxCrossings = 64;  // frame headers inside one verb
const u8 kZmnpMagic[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
const u8 kSefrBig[8] = {'S', 'E', 'F', 'R', 0x00, 0x02, 0x00, 0x20};
const u8 kSefrLittle[8] = {'R', 'F', 'E', 'S', 0x02, 0x00, 0x20, 0x00};
const u8 kVerbEnd[9] = {0, 0, 9, 0, 0, 0, 0, 0, 4};

enum : u32 { kExpectZmnp = 1, kExpectSefr = 2, kExpectVerb = 3 };
// Used both as the kind of a verb and as the state that limits the next one. A continuation leads
// to kLong, a long verb to kUnknownAfterLong, a short one to kUnknown.
enum : u32 { kLong = 1, kUnknownAfterLong = 2, kShort = 3, kContinuation = 4, kUnknown = 255 };

struct zmnp_tracker {
  u8 active;
  i64 next;
  u32 sequence;
  u32 payload;
  u32 header_length;
  u32 largest;  // largest payload seen
  u64 count;
};

struct sefr_tracker {
  u8 active;
  i64 next;
  u32 stream_id;
  u32 sequence;
  u32 payload;
  u32 header_length;
  u64 count;
};

// The next field counts physical bytes, frame headers included, so it moves on whenever a frame
// header is accepted before that verb is reached.
struct verb_tracker {
  u8 active;
  i64 next;
  u32 body_length;
  u32 verb_length;
  u32 state;
  u32 kind;
  u64 searched;
};

// One stream's state, owned by the filter context from tsm_create to tsm_destroy, which also frees
// the scanner in mark.
struct tsm_context {
  zmnp_tracker zmnp;
  sefr_tracker sefr;
  verb_tracker verb;
  hx_scanner* mark;  // C5 A5
  u32 expected;
  i64 last_position;
  u64 advanced;
  u64 advance_count;
};

// Forgets the stream but keeps mark and the advance counters, so the context can be used again at
// once.
void clear(tsm_context* c) {
  c->zmnp = {};
  c->sefr = {};
  c->verb = {};
  c->verb.state = kUnknown;
  c->expected = kExpectZmnp;
}

// A frame header check at h (avail bytes); PARTIAL, NONE or HEADER, with the
// tracker updated only for HEADER.
u32 check_zmnp(zmnp_tracker* t, const u8* h, u64 avail) {
  if (avail < kZmnp) return MIVO_FILTER_PARTIAL;
  if (std::memcmp(h, kZmnpMagic, 8) != 0) return MIVO_FILTER_NONE;
  u32 payload = zn_filter_be32(h + 16);
  u32 sequence = zn_filter_be32(h + 12);
  if (payload > kMaxZmnpPayload) return MIVO_FILTER_NONE;
  // At most two beyond the last sequence is accepted: after 7, 9 passes and 10 does not. Lower
  // numbers pass too. The ull widens the sum, so it cannot wrap near UINT32_MAX.
  if (t->active && sequence > t->sequence + 2ull) return MIVO_FILTER_NONE;
  t->sequence = sequence;
  t->payload = payload;
  t->header_length = kZmnp;
  // Never shrinks until clear; the callers place the next ZMNP header by this value, not by the
  // current payload.
  t->largest = std::max(t->largest, payload);
  ++t->count;
  return MIVO_FILTER_HEADER;
}

u32 check_sefr(sefr_tracker* t, const zmnp_tracker* z, const u8* h, u64 avail) {
  if (avail < kSefr) return MIVO_FILTER_PARTIAL;
  // The magic that matches also decides the byte order of the fields read below.
  bool big = std::memcmp(h, kSefrBig, 8) == 0;
  if (!big && std::memcmp(h, kSefrLittle, 8) != 0) return MIVO_FILTER_NONE;
  auto u32_at = [&](u64 at) { return big ? zn_filter_be32(h + at) : zn_filter_le32(h + at); };
  u32 payload = u32_at(12);
  u32 sequence = u32_at(8);
  u32 stream = u32_at(20);
  if (payload > kMaxSefrPayload) return MIVO_FILTER_NONE;
  // Sequence 0 or 1 is accepted with any stream id, so a new stream may start here; later numbers
  // must keep the id and the gap limit.
  if (t->active && sequence >= 2 && (stream != t->stream_id || sequence > t->sequence + 2ull)) {
    return MIVO_FILTER_NONE;
  }
  u32 header_length = kSefr;
  if (payload == 0) {
    // An empty SEFR frame: the rest of the ZMNP frame is meta-data too.
    u64 rest = u64{z->largest};
    // t->payload is still the previous SEFR frame's, which is why the tracker is updated only
    // further down. With largest 1000 and a previous payload of 500, that frame took 532 bytes and
    // this header gets the remaining 468.
    if (rest < kSefr + u64{t->payload} + 1) return MIVO_FILTER_NONE;
    header_length = static_cast<u32>(rest - kSefr - t->payload);
  }
  t->sequence = sequence;
  t->payload = payload;
  t->stream_id = stream;
  t->header_length = header_length;
  ++t->count;
  return MIVO_FILTER_HEADER;
}

// The verb's bytes in stream order with the frame headers inside it passed
// over (their checks run and the trackers move as they are met).
struct verb_reader {
  const u8* h;
  u64 avail;
  zmnp_tracker zmnp;  // working copies, committed when the verb is confirmed
  sefr_tracker sefr;
  i64 position;
  u64 skipped;  // frame bytes passed over so far
  u32 crossings;
  bool failed;
  // The physical offset of logical byte i, or avail when not available.
  u64 at(u64 i) {
    for (;;) {
      u64 p = i + skipped;
      i64 zo = zmnp.active ? zmnp.next - position : -1;
      i64 so = sefr.active ? sefr.next - position : -1;
      if (zo >= 0 && static_cast<u64>(zo) <= p && static_cast<u64>(zo) >= skipped) {
        // Both kinds of crossing share this count, which bounds the loop when small payloads put
        // frame headers close together.
        if (++crossings > kMaxCrossings) {
          failed = true;
          return avail;
        }
        // Returning avail without setting failed lets check_verb answer PARTIAL instead of NONE.
        if (static_cast<u64>(zo) + kFrames > avail) return avail;  // not arrived yet
        const u8* f = h + zo;
        if (check_zmnp(&zmnp, f, kZmnp) != MIVO_FILTER_HEADER ||
            check_sefr(&sefr, &zmnp, f + kZmnp, kSefr) != MIVO_FILTER_HEADER) {
          failed = true;
          return avail;
        }
        zmnp.next = position + zo + kZmnp + zmnp.largest;
        sefr.next = position + zo + kZmnp + sefr.header_length + sefr.payload;
        skipped += kFrames;
        continue;
      }
      if (so >= 0 && so != zo && static_cast<u64>(so) <= p && static_cast<u64>(so) >= skipped) {
        if (++crossings > kMaxCrossings) {
          failed = true;
          return avail;
        }
        if (static_cast<u64>(so) + kSefr > avail) return avail;
        if (check_sefr(&sefr, &zmnp, h + so, kSefr) != MIVO_FILTER_HEADER) {
          failed = true;
          return avail;
        }
        sefr.next = position + so + sefr.header_length + sefr.payload;
        skipped += kSefr;
        continue;
      }
      return p < avail ? p : avail;
    }
  }
  bool get(u64 i, u8* out) {
    u64 p = at(i);
    if (p >= avail) return false;
    *out = h[p];
    return true;
  }
};

struct verb_answer {
  u32 type;
  u32 header_length;
  u64 body_length;
  u32 state;  // for the next verb
};

// Works on the reader's tracker copies and leaves committing them to the caller; in c it writes
// only verb_length and kind, and only for a complete header.
verb_answer check_verb(tsm_context* c, verb_reader* r, u32 state) {
  verb_answer a = {MIVO_FILTER_PARTIAL, 0, 0, state};
  u8 b[9];
  for (u64 i = 0; i < 9; ++i) {
    if (!r->get(i, &b[i])) {
      if (r->failed) a.type = MIVO_FILTER_NONE;
      return a;
    }
  }
  u32 kind = 0;
  bool marked = b[2] == 0xC5 && b[3] == 0xA5;
  if (state == kUnknown || state == kUnknownAfterLong) {
    if (marked) {
      kind = kLong;
    } else if (b[0] == 14) {
      kind = kShort;
    } else if (b[0] == 0x20 || b[0] == 2) {
      kind = kContinuation;
    }
  } else if (state == kLong && marked) {
    kind = kLong;
  }
  if (kind == 0) {
    a.type = MIVO_FILTER_NONE;
    return a;
  }
  u64 length = kind == kLong ? zn_filter_be16(b) : zn_filter_be32(b + 5);
  // A long verb of length 100 has its end bytes at 102 to 110, 111 in total. A continuation of
  // length 1000 has a 9-byte header, and the next verb starts 1009 bytes after its start.
  u64 total = kind == kLong ? length + 11 : kind == kShort ? length + 9 : 9;
  u64 body = kind == kContinuation ? length + 9 : total;
  if (kind == kLong) {
    for (u64 i = 0; i < 9; ++i) {
      u8 v;
      if (!r->get(length + 2 + i, &v)) {
        a.type = r->failed ? MIVO_FILTER_NONE : MIVO_FILTER_PARTIAL;
        return a;
      }
      if (v != kVerbEnd[i]) {
        a.type = MIVO_FILTER_NONE;
        return a;
      }
    }
  }
  // The header's last byte must have arrived; the frames inside it count.
  if (r->at(total - 1) >= r->avail) {
    a.type = r->failed ? MIVO_FILTER_NONE : MIVO_FILTER_PARTIAL;
    return a;
  }
  // Frame headers crossed inside the verb header become part of it, so the reported length covers
  // physical bytes.
  u64 header = total + r->skipped;
  if (header > UINT32_MAX) {
    a.type = MIVO_FILTER_NONE;
    return a;
  }
  c->verb.verb_length = static_cast<u32>(length);
  c->verb.kind = kind;
  a.type = MIVO_FILTER_HEADER;
  a.header_length = static_cast<u32>(header);
  a.body_length = body + r->skipped;
  a.state = kind == kContinuation ? kLong : kind == kLong ? kUnknownAfterLong : kUnknown;
  return a;
}

u32 tsm_create(log_object*, const zn_filter_options*, u64*, void** context) {
  auto* c = static_cast<tsm_context*>(mb_try_allocate(sizeof(tsm_context)));
  if (c == nullptr) return MIVO_FILTER_ERROR;
  *c = {};
  const u8 mark[2] = {0xC5, 0xA5};
  hx_block needle = {const_cast<u8*>(mark), 2};
  c->mark = hx_scanner_create(&needle, 1);
  // Needed even after zeroing: expected would otherwise be 0, which mivo_filter_tsm_examine treats
  // as a failure.
  clear(c);
  *context = c;
  return 0;
}

u32 tsm_destroy(void* context, log_object*, u64*) {
  auto* c = static_cast<tsm_context*>(context);
  if (c != nullptr) {
    hx_scanner_destroy(c->mark);
    mb_free(c);
  }
  return 0;
}

// Rebases the offsets to the new buffer: a next of 5000 becomes 904 after 4096 consumed bytes.
// Inactive trackers are shifted as well, but their next is not looked at.
u32 tsm_advance(void* context, log_object*, u64*, u32 consumed) {
  auto* c = static_cast<tsm_context*>(context);
  if (c == nullptr) return MIVO_FILTER_ERROR;
  c->zmnp.next -= consumed;
  c->sefr.next -= consumed;
  c->verb.next -= consumed;
  c->advanced += consumed;
  ++c->advance_count;
  c->verb.searched = 0;
  return 0;
}

i64 tsm_magic_offset(void* context, log_object*, u64*, u64, const u8* data, u32) {
  return data != nullptr && context != nullptr ? 0 : -1;
}

// Answers NONE with code 0, so a header that fails its check is not reported as an error.
u32 fail(tsm_context* c, log_object* log, zn_filter_result* result) {
  hx_disk_log(log, LOG_DEBUG,
              "Suspected TSM header failed confirmation. No data was lost. Dedupe performance may "
              "be impacted.");
  clear(c);
  result->type = MIVO_FILTER_NONE;
  return 0;
}

}  // namespace

u32 mivo_filter_tsm_examine(void* context, log_object* log, zn_filter_result* result, u64*,
                            i64 position, const u8* h, u32 available) {
  auto* c = static_cast<tsm_context*>(context);
  if (result == nullptr || h == nullptr || c == nullptr) return MIVO_FILTER_ERROR;
  c->last_position = position;
  u32 header_length = 0;
  u32 type = MIVO_FILTER_NONE;
  if (c->expected == kExpectZmnp) {
    // Checked on a copy, so a partial or rejected header leaves the tracker untouched.
    zmnp_tracker z = c->zmnp;
    type = check_zmnp(&z, h, available);
    if (type == MIVO_FILTER_HEADER) {
      c->zmnp = z;
      c->zmnp.active = 1;
      c->zmnp.next = position + kZmnp + z.largest;
      // The verb offset was worked out before this frame header was known, so its 48 bytes are
      // added; the SEFR branch does the same.
      if (c->verb.active && c->verb.next >= position) c->verb.next += kZmnp;
      header_length = kZmnp;
      // A SEFR frame follows at once.
      c->expected = kExpectSefr;
      result->type = MIVO_FILTER_HEADER;
      result->header_length = header_length;
      result->next_header_offset = position + kZmnp;
      return 0;
    }
  } else if (c->expected == kExpectSefr) {
    sefr_tracker s = c->sefr;
    type = check_sefr(&s, &c->zmnp, h, available);
    if (type == MIVO_FILTER_HEADER) {
      c->sefr = s;
      c->sefr.active = 1;
      c->sefr.next = position + s.header_length + s.payload;
      header_length = s.header_length;
      if (c->verb.active && c->verb.next >= position) c->verb.next += s.header_length;
      if (!c->verb.active && c->zmnp.active) {
        // The first verb: sought from the frame's data up to the nearest frame.
        i64 limit_at = std::min(c->zmnp.next, c->sefr.next);
        u64 from = s.header_length;
        u64 limit = limit_at > position ? std::min<u64>(available, limit_at - position) : 0;
        hx_scanner_match m;
        while (from < limit && hx_scanner_find_one(c->mark, h, limit, from, &m)) {
          if (m.position >= 2) {
            // Probe the verb that would start two bytes before the mark.
            verb_reader at_verb = {h + (m.position - 2),
                                   available - (m.position - 2),
                                   c->zmnp,
                                   c->sefr,
                                   position + static_cast<i64>(m.position - 2),
                                   0,
                                   0,
                                   false};
            // PARTIAL is enough here: the verb is judged again when its own turn comes. The
            // probe's tracker copies are dropped.
            if (check_verb(c, &at_verb, kUnknown).type != MIVO_FILTER_NONE) {
              c->verb.active = 1;
              c->verb.next = position + static_cast<i64>(m.position - 2);
              c->verb.state = kUnknown;
              break;
            }
          }
          from = m.position + 1;
        }
      }
    }
  } else if (c->expected == kExpectVerb) {
    verb_reader r = {h, available, c->zmnp, c->sefr, position, 0, 0, false};
    verb_answer a = check_verb(c, &r, c->verb.state);
    type = a.type;
    if (type == MIVO_FILTER_HEADER) {
      // Takes over the frames crossed inside the verb header, so they are not expected a second
      // time.
      c->zmnp = r.zmnp;
      c->sefr = r.sefr;
      c->verb.next = position + static_cast<i64>(a.body_length);
      c->verb.body_length = static_cast<u32>(std::min<u64>(a.body_length, UINT32_MAX));
      c->verb.state = a.state;
      header_length = a.header_length;
    }
  } else {
    return fail(c, log, result);
  }
  // The context still expects the same header, so it can be examined again with more bytes.
  if (type == MIVO_FILTER_PARTIAL) {
    result->type = MIVO_FILTER_PARTIAL;
    return 0;
  }
  if (type != MIVO_FILTER_HEADER) return fail(c, log, result);

  // The nearest expected frame or verb after this header.
  i64 next = INT64_MAX;
  u32 expect = kExpectZmnp;
  const i64 end = position + header_length;
  auto consider = [&](bool active, i64 at, u32 kind) {
    // The strict comparison lets a frame win a tie with a verb. If both are due at 5000, the ZMNP
    // header is taken first and the verb moves to 5048, then to 5080 after a 32-byte SEFR header.
    if (active && at >= end && at < next) {
      next = at;
      expect = kind;
    }
  };
  consider(c->zmnp.active, c->zmnp.next, kExpectZmnp);
  consider(c->sefr.active && c->sefr.next != c->zmnp.next, c->sefr.next, kExpectSefr);
  consider(c->verb.active, c->verb.next, kExpectVerb);
  // Reached when no active tracker points at or beyond this header's end, or when the nearest is
  // too far away; unlike fail, this returns an error code.
  if (next == INT64_MAX || next - end > static_cast<i64>(kMaxSefrPayload)) {
    hx_disk_log(log, LOG_DEBUG,
                "Filter encountered unexpected TSM header length. No data loss occurred. Dedupe "
                "performance may be impacted.");
    clear(c);
    return MIVO_FILTER_ERROR;
  }
  c->expected = expect;
  result->type = MIVO_FILTER_HEADER;
  result->header_length = header_length;
  result->next_header_offset = next;
  return 0;
}

void mivo_filter_tsm_register(zn_filter_registration* r) {
  // Only the ZMNP magic is registered; SEFR headers and verbs are reached through
  // next_header_offset.
  zn_filter_fill_registration(r, "tsm", ZN_FILTER_TYPE_TSM, "v5.3", 2, kZmnpMagic, 8, 65535);
  r->create = tsm_create;
  r->process_header = mivo_filter_tsm_examine;
  r->additional_information = zn_filter_no_information;
  r->advance_offsets = tsm_advance;
  r->get_magic_offset = tsm_magic_offset;
  r->destroy = tsm_destroy;
}
