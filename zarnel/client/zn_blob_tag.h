// The BLOB tag: the name of one stored BLOB, a byte string of at most 32
// bytes whose width is fixed per pool by its settings (tag width). It is
// held either allocated (zn_blob_tag_create) or embedded in a larger record
// (zn_blob_tag_initialise / zn_blob_tag_finalise).
//
// Serialised form (wire and files), width + 1 bytes: one byte width (0 to
// 32), then the width tag bytes. Hex text: two upper-case digits per byte,
// in byte order, and a NUL; its buffer needs 2 * width + 1 bytes.
//
// Misuse asserts: a NULL or damaged tag ("Tag is NULL.", "Incorrect
// starting magic number.", "Incorrect end magic number."), a width above 32
// given by the caller. A width read from a peer or a file is input, not
// misuse: zn_blob_tag_deserialise refuses one above 32 with code 10012.
//
// Ownership: zn_blob_tag_create and zn_blob_tag_duplicate return a tag the
// caller frees with zn_blob_tag_destroy. Pointers returned by
// zn_blob_tag_get_bytes live as long as the tag.
//
// Thread safety: a tag belongs to one thread at a time; the byte functions
// keep no state.
#ifndef ZARNEL_CLIENT_ZN_BLOB_TAG_H
#define ZARNEL_CLIENT_ZN_BLOB_TAG_H

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct encryption;
struct zn_settings;

// The largest tag any pool uses.
inline constexpr u64 ZN_BLOB_TAG_MAX_WIDTH = 32;
// Bytes of the largest hex text with its NUL.
inline constexpr u64 ZN_BLOB_TAG_HEX_SIZE = 2 * ZN_BLOB_TAG_MAX_WIDTH + 1;

inline constexpr u32 ZN_BLOB_TAG_MAG1 = ZN_KIND_BLOB_TAG;  // 0xD5247490
inline constexpr u32 ZN_BLOB_TAG_MAG2 = 0xE7EA8144u;

struct zn_blob_tag {
  u32 mag1;                         // ZN_BLOB_TAG_MAG1; ~ once finalised
  u8 bytes[ZN_BLOB_TAG_MAX_WIDTH];  // the tag; only `width` bytes mean anything
  u64 width;                        // 0 to 32
  u32 mag2;                         // ZN_BLOB_TAG_MAG2; ~ once finalised
};

// Asserts the tag is not NULL and both guard words are intact.
void zn_blob_tag_check(const zn_blob_tag* tag);

// Sets up a tag record in place: guard words, width, and the width bytes
// (zeros when bytes is NULL). Bytes past the width keep what they held.
// A width above 32 asserts "BLOB tag larger than maximum BLOB tag width.".
void zn_blob_tag_initialise(zn_blob_tag* tag, const u8* bytes, u64 width);
// Allocates and initialises a tag (same assertion). The caller owns it.
zn_blob_tag* zn_blob_tag_create(const u8* bytes, u64 width);
// A new tag with the bytes and width of `tag`.
zn_blob_tag* zn_blob_tag_duplicate(const zn_blob_tag* tag);
// Stores the complements of both guard words; the record may then be
// reused only through zn_blob_tag_initialise.
void zn_blob_tag_finalise(zn_blob_tag* tag);
// Finalises and frees a tag from create or duplicate. NULL is ignored.
void zn_blob_tag_destroy(zn_blob_tag* tag);

const u8* zn_blob_tag_get_bytes(const zn_blob_tag* tag);
u64 zn_blob_tag_get_width(const zn_blob_tag* tag);

// Replaces width and bytes (zeros when bytes is NULL). When the new width
// is smaller, the old width's bytes are zeroed first, so no stale tail
// remains. A width above 32 asserts "BLOB tag width larger than the maximum
// tag width.".
void zn_blob_tag_set(zn_blob_tag* tag, const u8* bytes, u64 width);

// Equal widths and equal bytes over that width.
bool zn_blob_tag_equal(const zn_blob_tag* a, const zn_blob_tag* b);
// Lexicographic order of two byte strings of one width: negative, 0,
// positive.
int zn_blob_tag_compare_bytes(const u8* a, const u8* b, u64 width);
bool zn_blob_tag_bytes_equal(const u8* a, const u8* b, u64 width);

// width + 1.
u64 zn_blob_tag_get_serialised_length(const zn_blob_tag* tag);
// Writes the serialised form into buffer; *written = width + 1, which must
// equal buffer_length (assertion "Unexpected serialised length.").
void zn_blob_tag_serialise(const zn_blob_tag* tag, u8* buffer, u64 buffer_length, u64* written);
// Initialises `tag` in place from the serialised form in buffer (available
// bytes). On success *consumed = width + 1. Errors (nothing consumed, *consumed
// = 0, the tag untouched): no bytes or width + 1 above available, code
// 0xFFFFFFFF "Internal reference #0BF1BD20" and "Buffer length is too
// small."; a width above 32, code 10012 "The serialised BLOB tag width %u is
// larger than the maximum of 32.".
u64 zn_blob_tag_deserialise(zn_blob_tag* tag, const u8* buffer, u64 available, u64* consumed);

// Hex text of the tag into text (at least 2 * width + 1 bytes; a
// ZN_BLOB_TAG_HEX_SIZE buffer always fits).
void zn_blob_tag_to_hex(const zn_blob_tag* tag, char* text);
void zn_blob_tag_bytes_to_hex(const u8* bytes, u64 width, char* text);

// 0 when the tag's width equals the settings' tag width; otherwise code
// 10000, "The tag argument is not the correct length.\nExpecting %lu
// characters, got %lu." (hex characters: settings' width, then the tag's,
// each doubled) and "The tag argument contained an error.".
u64 zn_blob_tag_check_text_length(const zn_blob_tag* tag, const zn_settings* settings);

// Passes `length` bytes through `first` into a 32-byte intermediate, then
// through `second` into output (capacity bytes); *output_length = length on
// success. Both objects must work in one direction (assertion "Encrypt
// objects are in different crypt action."); each stage must give out what
// it took in ("Unexpected output length %lu. Expecting %lu."). The length
// is therefore a multiple of the cipher block and at most 32. Returns the
// error stack of a failing stage (then *output_length = 0).
u64 zn_blob_tag_recrypt(const u8* input, u64 length, encryption* first, encryption* second,
                        u8* output, u64 capacity, u64* output_length);

// Adds "BLOB %s is not in the zarnel." with the tag's hex text to an
// existing stack (es != 0). It lives here rather than beside the other
// error helpers in base/, which cannot see the tag.
void zn_error_add_blob_not_found(u64 es, const zn_blob_tag* tag);

#endif
