/*
 * Writes and recognises mock blocklets and converts them to and from a packed form. The byte
 * helpers at the top give the layout, the writer and the header parser sit on them, and the
 * queries and both conversion directions rely on the parser to vet a header before using its
 * fields. Conversion runs from the outer checks through one_item, which strips the length prefix,
 * to pack_item or unpack_item, which append to a bounded Sink. Those two must agree on what counts
 * as packed, or a round trip would change bytes. The playback flag is separate process-wide state.
 */
#include "halvex/datapath/hx_mocklet.h"

#include <atomic>
#include <cstring>

#include "halvex/foundation/hx_assert.h"

namespace {

const u8 kMagic[4] = {0x44, 0xD4, 0x47, 0xE5};
const u8 kPackedMagic[4] = {0xDB, 0x18, 0x71, 0x8F};
const char kFiller[8] = {'D', 'E', 'D', 'I', 'R', 'O', 'Z', 'A'};
constexpr u64 kFixedHeader = 14;

// No function here sets it back to true, so a clear lasts for the rest of the process.
std::atomic<bool> playback_flag{true};

// Assembles the value byte by byte, so p needs no alignment and the stored order does not depend
// on the host.
u32 get_u32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void put_u32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

// Filler continues the "DEDIROZA" pattern from the first byte after the
// header, so any run of it is identified by its offset from there.
void write_filler(u8* p, u64 count) {
  for (u64 i = 0; i < count; ++i) p[i] = static_cast<u8>(kFiller[i % 8]);
}

// A count of 0 is accepted, which lets a mock blocklet that is nothing but its header pass.
bool is_filler(const u8* p, u64 count) {
  for (u64 i = 0; i < count; ++i)
    if (p[i] != static_cast<u8>(kFiller[i % 8])) return false;
  return true;
}

// A byte sink that refuses to pass its capacity.
struct Sink {
  u8* base;
  u64 capacity;
  u64 used;
  bool put(const void* data, u64 n) {
    // Since used never exceeds capacity, the subtraction cannot wrap, whereas used + n could
    // overflow for a huge n. A refused put leaves the sink unchanged.
    if (n > capacity - used) return false;
    std::memcpy(base + used, data, n);
    used += n;
    return true;
  }
  bool put_u32v(u32 v) {
    u8 b[4];
    put_u32(b, v);
    return put(b, 4);
  }
  bool fill(u64 n) {
    if (n > capacity - used) return false;
    write_filler(base + used, n);
    used += n;
    return true;
  }
};

// Pack of one item of `length` bytes at `item`.
bool pack_item(const u8* item, u32 length, Sink* out) {
  hx_mocklet_header h;
  const bool header = hx_mocklet_parse_header(&h, item, length);
  // The length field must match the item exactly; a cut-off or overlong mock blocklet falls
  // through to the raw path. For length 4096, compressed length 1000 and width 16, the output is
  // the prefix 1000, the 30 header bytes and 970 bytes of filler.
  if (header && h.length == length) {
    const u64 header_size = kFixedHeader + h.width;
    const u32 claimed = (h.flags & 1) ? h.compressed_length : h.length;
    // Unpack regenerates the filler and reads the claimed size back as the
    // item length, so only a standard mock blocklet claiming at least its
    // header can be packed without losing bytes.
    if (claimed < header_size || !is_filler(item + header_size, length - header_size)) return false;
    return out->put_u32v(claimed) && out->put(item, header_size) &&
           out->fill(claimed - header_size);
  }
  // A raw item that unpack would take for a packed mock blocklet cannot be
  // stored as itself.
  if (header && (h.flags & 1) && h.compressed_length == length) return false;
  return out->put_u32v(length) && out->put(item, length);
}

// Unpack of one item of `length` bytes at `item`.
bool unpack_item(const u8* item, u32 length, Sink* out) {
  hx_mocklet_header h;
  if (hx_mocklet_parse_header(&h, item, length)) {
    // The item's own size tells a packed form from a raw one: it must equal the size pack claimed.
    // With compressed length 1000 and length 4096, a 1000-byte item is expanded to 4096 bytes,
    // while a 100-byte cut of the same blocklet is copied.
    const bool packed = (h.flags & 1) ? h.compressed_length == length : h.length == length;
    if (packed) {
      const u64 header_size = kFixedHeader + h.width;
      // Packed input may carry any length field, and one below the header size would make the
      // filler count wrap around.
      if (h.length < header_size) return false;
      return out->put_u32v(h.length) && out->put(item, header_size) &&
             out->fill(h.length - header_size);
    }
  }
  return out->put_u32v(length) && out->put(item, length);
}

// Reads the single length-prefixed item of [p, p + n) and hands it to fn.
// True when the input is used up exactly (no input: no item).
template <class F>
bool one_item(const u8* p, u64 n, F fn) {
  if (n == 0) return true;
  if (n < 4) return false;
  const u32 length = get_u32(p);
  // Trailing bytes fail here just as missing ones do. The check for n below 4 has to come first,
  // or n - 4 would wrap.
  if (length != n - 4) return false;
  return fn(p + 4, length);
}

}  // namespace

u64 hx_mocklet_header_size(u32 width) { return kFixedHeader + width; }

void hx_mocklet_write(u32 length, u32 compressed_length, u32 width, const void* hash,
                      void* buffer) {
  // The three refusals come before the first write, so a refused call leaves the buffer untouched.
  // Width is checked first because the later checks use the header size derived from it.
  if (width > HX_MOCKLET_MAX_WIDTH) {
    HX_FAIL("Failed to write playback header.");
    return;
  }
  const u64 header_size = kFixedHeader + width;
  if (header_size > length) {
    HX_FAIL("Playback blocklet is too small.");
    return;
  }
  // A compressed length of 0 counts as given and is refused as too small; the sentinel alone means
  // none.
  const bool compressed = compressed_length != HX_MOCKLET_NO_COMPRESSION;
  if (compressed && compressed_length < header_size) {
    HX_FAIL("Compressed playback blocklet is too small.");
    return;
  }
  u8* p = static_cast<u8*>(buffer);
  std::memcpy(p, kMagic, 4);
  put_u32(p + 4, length);
  put_u32(p + 8, compressed ? compressed_length : 0);
  p[12] = compressed ? 1 : 0;
  p[13] = static_cast<u8>(width);
  if (width) std::memcpy(p + kFixedHeader, hash, width);
  write_filler(p + header_size, length - header_size);
}

bool hx_mocklet_parse_header(hx_mocklet_header* out, const void* data, u64 length) {
  const u8* p = static_cast<const u8*>(data);
  // The length test must precede the memcmp and the read of p[13], which would otherwise run past
  // short data. The length field is not compared with the data size, so a header at the front of a
  // longer stream or a partial blocklet still parses.
  if (length < kFixedHeader || std::memcmp(p, kMagic, 4) != 0) return false;
  const u8 width = p[13];
  if (width > HX_MOCKLET_MAX_WIDTH || length < kFixedHeader + width) return false;
  if (out != nullptr) {
    out->length = get_u32(p + 4);
    out->compressed_length = get_u32(p + 8);
    out->flags = p[12];
    out->width = width;
    // Clears the bytes beyond width, so a short hash leaves no stale data in the 32-byte array.
    std::memset(out->hash, 0, sizeof out->hash);
    std::memcpy(out->hash, p + kFixedHeader, width);
  }
  return true;
}

bool hx_mocklet_is_header(const void* data, u64 length) {
  hx_mocklet_header scratch;
  return hx_mocklet_parse_header(&scratch, data, length);
}

u64 hx_mocklet_length(const void* data, u64 length, bool* found) {
  const u8* p = static_cast<const u8*>(data);
  const u64 n = length < 4 ? length : 4;
  *found = std::memcmp(p, kMagic, n) == 0;
  if (length < 8) return length;
  // The field is read whether or not the magic matched, so the result describes a mock blocklet
  // only when *found is true.
  const u64 stated = get_u32(p + 4);
  return stated < length ? stated : length;
}

bool hx_mocklet_get_hash(const void* data, u64 length, void* hash, u32 width) {
  hx_mocklet_header h;
  if (length < kFixedHeader + width || !hx_mocklet_parse_header(&h, data, length)) return false;
  // Matching the width also bounds the copy below, because a parsed width is at most 32.
  if (h.width != width || h.length != length) return false;
  std::memcpy(hash, h.hash, width);
  return true;
}

bool hx_mocklet_convert(const void* input, u64 input_length, void* output, u64 output_capacity,
                        hx_mocklet_direction direction, u64* out_length) {
  const u8* in = static_cast<const u8*>(input);
  u8* out = static_cast<u8*>(output);
  if (input_length > 0xFFFFFFFFu) return false;  // the packed header holds 32-bit lengths

  if (direction == HX_MOCKLET_PACK) {
    // Sink needs used <= capacity from the start, and it starts past the space reserved for the
    // packed header.
    if (output_capacity < HX_MOCKLET_PACKED_HEADER) return false;
    Sink sink{out, output_capacity, HX_MOCKLET_PACKED_HEADER};
    if (!one_item(in, input_length,
                  [&](const u8* item, u32 n) { return pack_item(item, n, &sink); }))
      return false;
    if (sink.used > 0xFFFFFFFFu) return false;
    *out_length = sink.used;
    // The header goes in last because the total is known only once the item has been written.
    std::memcpy(out, kPackedMagic, 4);
    put_u32(out + 4, static_cast<u32>(sink.used));
    put_u32(out + 8, static_cast<u32>(input_length));
    return true;
  }

  if (direction != HX_MOCKLET_UNPACK) return false;
  if (input_length < HX_MOCKLET_PACKED_HEADER || std::memcmp(in, kPackedMagic, 4) != 0)
    return false;
  // The stored total must equal the input size, which catches truncated and extended packed data
  // before the item is looked at.
  if (get_u32(in + 4) != input_length) return false;
  const u32 original = get_u32(in + 8);
  if (original > output_capacity) return false;
  Sink sink{out, output_capacity, 0};
  if (!one_item(in + HX_MOCKLET_PACKED_HEADER, input_length - HX_MOCKLET_PACKED_HEADER,
                [&](const u8* item, u32 n) { return unpack_item(item, n, &sink); }))
    return false;
  // Rebuilding must give exactly the size recorded at pack time; a mismatch means the header and
  // the item disagree.
  if (sink.used != original) return false;
  *out_length = sink.used;
  return true;
}

// The 16 is the 12-byte packed header plus the item's 4-byte length prefix. Packing empty input
// gives 12 bytes, as there is no item.
u64 hx_mocklet_packed_size(u64 n) { return n + 16; }

// Relaxed order is enough for the flag's own value but orders no other memory, so a reader must
// not infer from it that other writes are visible.
bool hx_mocklet_playback_flag() { return playback_flag.load(std::memory_order_relaxed); }

void hx_mocklet_clear_playback_flag() { playback_flag.store(false, std::memory_order_relaxed); }
