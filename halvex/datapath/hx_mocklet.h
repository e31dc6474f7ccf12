// Mock blocklets: stand-ins for real data in scale tests of the block store.
//
// A mock blocklet carries, in a small header, the length and the hash it
// stands for, followed by filler (all numbers little-endian):
//
//   0   4  magic 0x44 0xD4 0x47 0xE5
//   4   4  u32 length of the whole mock blocklet, header included
//   8   4  u32 length it is to have after compression (0 when none)
//   12  1  flags: bit 0 set when the compressed length is given
//   13  1  hash width w, at most 32
//   14  w  the hash
//   14+w   filler: "DEDIROZA" repeated, the last copy cut short
//
// The playback parser cuts streams of them at their headers, the
// Playback_MD5 signature answers the hash from the header, and the playback
// compression stores one as its packed form (hx_mocklet_convert).
//
// Thread safety: no state but the playback simulation flag, which may be
// read from any thread.
#ifndef HALVEX_DATAPATH_HX_MOCKLET_H
#define HALVEX_DATAPATH_HX_MOCKLET_H

#include "halvex/foundation/hx_types.h"

inline constexpr u32 HX_MOCKLET_MAX_WIDTH = 32;
inline constexpr u32 HX_MOCKLET_NO_COMPRESSION = 0xFFFFFFFFu;
inline constexpr u64 HX_MOCKLET_PACKED_HEADER = 12;

// A parsed mock blocklet header.
struct hx_mocklet_header {
  u32 length;             // whole mock blocklet, header included
  u32 compressed_length;  // meaningful when flags & 1
  u8 flags;
  u8 width;  // hash width, <= 32
  u8 hash[HX_MOCKLET_MAX_WIDTH];
};

// 14 + width.
u64 hx_mocklet_header_size(u32 width);

// Writes a complete mock blocklet of `length` bytes into `buffer` (which
// must hold `length` bytes): header and filler. `compressed_length` is
// HX_MOCKLET_NO_COMPRESSION for none. Asserts "Playback blocklet is too
// small." when the header does not fit `length`, "Compressed playback
// blocklet is too small." when a given compressed length is below the
// header size, and "Failed to write playback header." for a width above 32.
void hx_mocklet_write(u32 length, u32 compressed_length, u32 width, const void* hash, void* buffer);

// True when `data` (length bytes) begins with a well-formed header: at least
// 14 bytes, the magic, width <= 32 and the whole header present. Fills *out
// (may be NULL) only then.
bool hx_mocklet_parse_header(hx_mocklet_header* out, const void* data, u64 length);
bool hx_mocklet_is_header(const void* data, u64 length);

// *found is true when the first min(length, 4) bytes equal the magic. Returns
// the header's length field when length >= 8, else `length`; never more than
// `length`.
u64 hx_mocklet_length(const void* data, u64 length, bool* found);

// True, with the hash copied to `hash`, when `data` is exactly one complete
// mock blocklet (its length field equals `length`) whose width is `width`.
bool hx_mocklet_get_hash(const void* data, u64 length, void* hash, u32 width);

enum hx_mocklet_direction : u32 {
  HX_MOCKLET_PACK = 0,
  HX_MOCKLET_UNPACK = 1,
};

// Pack: `input` is at most one item, a u32 length L followed by L bytes. A
// mock blocklet item (whose length field equals L and whose filler is the
// standard filler) is stored as its header alone, claiming the size it is to
// have after compression; any other item is copied. The output is a 12-byte
// packed header (magic 0xDB 0x18 0x71 0x8F, u32 total length, u32 input
// length) followed by the item.
// Unpack: rebuilds exactly the pack input from a packed form.
// Returns false, leaving the output unspecified, for malformed or oversized
// input and for every item that unpack could not rebuild byte for byte (the
// caller then compresses for real). *out_length receives the bytes written.
bool hx_mocklet_convert(const void* input, u64 input_length, void* output, u64 output_capacity,
                        hx_mocklet_direction direction, u64* out_length);

// n + 16: the packed size of one item that claims n bytes.
u64 hx_mocklet_packed_size(u64 n);

// The playback simulation flag: true from the start of the program until
// cleared. While set, the playback functions also do the real work they
// simulate, so a test run costs what a real one would.
bool hx_mocklet_playback_flag();
void hx_mocklet_clear_playback_flag();

#endif
