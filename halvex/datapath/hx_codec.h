// Block coders behind compression ids 1 (RLC), 2 (GZip), 3 (BZip2),
// 4 (FastGZip), 6 (Null) and 10 (Playback LZJB). LZJB (7) is in hx_lzjb.h,
// Toofast (9) in hx_toofast.h.
//
// Every coder has the registry's two shapes:
//   encode(source, length, destination, capacity, out length) -> bool:
//     true when the whole source was coded into at most `capacity` bytes,
//     `*out length` then holding the body's length; false when it did not
//     fit or failed (`*out length` 0, destination contents undefined).
//   decode(body, length, destination, uncompressed length) -> bool:
//     true only when the body decodes to exactly `uncompressed length`
//     bytes, never writing more; false for any damaged, short or long body.
// No decoder reads outside its body or writes outside its destination,
// whatever the body holds.
//
// Bodies: RLC is the system's own byte run-length code (below); GZip and
// FastGZip bodies are zlib streams (RFC 1950) exactly as zlib's compress2
// writes them at level -1 and 1; BZip2 bodies are bzip2 streams exactly as
// BZ2_bzBuffToBuffCompress writes them with block size 9; Null bodies are
// the source bytes; Playback LZJB bodies are a packed mock blocklet or an
// LZJB body.
//
// Thread safety: every coder is reentrant. zlib streams are kept in a small
// lock-free cache between calls (reset, not re-created, for each block);
// hx_codec_finalise releases the cached ones. libbz2 and zlib allocate their
// work memory from the library's allocator (mb_try_allocate): an allocation
// failure makes the call return false.
#ifndef HALVEX_DATAPATH_HX_CODEC_H
#define HALVEX_DATAPATH_HX_CODEC_H

#include "halvex/foundation/hx_types.h"

// ---- RLC (1)
// Items: a byte 0x00..0xFE stands for itself; 0xFF v c stands for c copies
// of v (c 0..255; the encoder never writes 0). The encoder writes runs of
// 1 or 2 bytes other than 0xFF plainly and every other run (3..255 bytes,
// or any run of 0xFF) as a triple; longer runs are cut after 255 bytes.
// An empty source gives false.
bool cf_rlc_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length);
bool cf_rlc_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length);
const char* cf_rlc_get_name();         // "RLC"
const char* cf_rlc_get_description();  // "RLC"

// ---- Null (6) and None (0)
// Copies `length` bytes (overlap allowed) when capacity allows; out_length
// may be NULL.
bool cf_null_copy(const void* src, u64 length, void* dst, u64 capacity, u64* out_length);
// Decoder: the body must be exactly `uncompressed_length` bytes.
bool cf_null_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length);
const char* cf_null_get_name();         // "Null"
const char* cf_null_get_description();  // "Null compression algorithm"
const char* cf_none_get_name();         // "None"
const char* cf_none_get_description();  // "No compression algorithm"

// ---- GZip (2) and FastGZip (4)
// `level` is -1 (zlib's default, GZip) or 1 (FastGZip); another level
// asserts "Invalid compression level.". Sources of 4 GiB or more give false.
bool cf_gzip_compress(int level, const void* src, u64 length, void* dst, u64 capacity,
                      u64* out_length);
bool cf_gzip_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length);
const char* cf_gzip_get_name();         // "GZip"
const char* cf_fast_gzip_get_name();    // "FastGZip"
const char* cf_gzip_get_description();  // zlibVersion()

// ---- BZip2 (3)
// Sources and capacities of 4 GiB or more give false (libbz2 counts in
// 32 bits).
bool cf_bzip2_compress(const void* src, u64 length, void* dst, u64 capacity, u64* out_length);
bool cf_bzip2_decompress(const void* body, u64 length, void* dst, u64 uncompressed_length);
const char* cf_bzip2_get_name();         // "BZip2"
const char* cf_bzip2_get_description();  // BZ2_bzlibVersion()

// ---- Playback LZJB (10)
// For test and replay runs made of mock blocklets: a source that is one
// length-prefixed mock blocklet made by hx_mocklet_write is packed to its
// header and the compressed size it claims; anything else is LZJB-coded.
// A source is packed only when unpacking restores it byte for byte; other
// mock blocklets (a changed filler, say) are LZJB-coded like any data.
// While the playback simulation flag is set the source is also LZJB-coded
// first, so that a test run costs what a real one would. `type` must be 10
// ("Unknown playback compression type specified." otherwise; 8 names the
// retired Playback LZ).
bool cf_playback_compress(u32 type, const void* src, u64 length, void* dst, u64 capacity,
                          u64* out_length);
bool cf_playback_decompress(u32 type, const void* body, u64 length, void* dst,
                            u64 uncompressed_length);
const char* cf_playback_get_name(u32 type);         // 8 "Playback LZ", 10 "Playback LZJB"
const char* cf_playback_get_description(u32 type);  // the same

// Releases the cached zlib streams (library finalisation). Calls made after
// it simply build new streams.
void hx_codec_finalise();

#endif
