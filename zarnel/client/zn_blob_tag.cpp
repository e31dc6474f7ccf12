/*
 * Implements the BLOB tag record and its conversions to and from serialised bytes and hex text.
 * Functions that take an existing tag check its guard words before using it, while initialise and
 * deserialise write them and so accept raw memory. Widths from callers are asserted, but a width
 * read from a buffer is refused with an error stack. Recrypting works on plain bytes and needs no
 * tag record.
 */
#include "zarnel/client/zn_blob_tag.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_char.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_encrypt.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/settings/zn_settings.h"

namespace {

// Does not check the width: callers must already have held it to the maximum, or the copy would
// run past the array. A null source gives a zero tag of that width.
void copy_bytes(zn_blob_tag* tag, const u8* bytes, u64 width) {
  if (bytes != nullptr) {
    std::memcpy(tag->bytes, bytes, width);
  } else {
    std::memset(tag->bytes, 0, width);
  }
  tag->width = width;
}

}  // namespace

void zn_blob_tag_check(const zn_blob_tag* tag) {
  // The guard words are tested in order, so a finalised tag, where both are wrong, reports the
  // starting one.
  HX_GUARD_CHECK(tag, ZN_BLOB_TAG_MAG1, ZN_BLOB_TAG_MAG2, "Tag is NULL.",
                 "Incorrect starting magic number.", "Incorrect end magic number.");
}

void zn_blob_tag_initialise(zn_blob_tag* tag, const u8* bytes, u64 width) {
  HX_ASSERT(width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
  tag->mag1 = ZN_BLOB_TAG_MAG1;
  tag->mag2 = ZN_BLOB_TAG_MAG2;
  copy_bytes(tag, bytes, width);
}

zn_blob_tag* zn_blob_tag_create(const u8* bytes, u64 width) {
  // Asserted before allocating, though initialise asserts it too, so a handler that throws leaves
  // no allocation behind.
  HX_ASSERT(width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag larger than maximum BLOB tag width.");
  auto* tag = static_cast<zn_blob_tag*>(mb_allocate(sizeof(zn_blob_tag)));
  // Initialise writes only the first width bytes; clearing the whole array keeps the rest from
  // holding whatever the memory held before.
  std::memset(tag->bytes, 0, sizeof tag->bytes);
  zn_blob_tag_initialise(tag, bytes, width);
  return tag;
}

zn_blob_tag* zn_blob_tag_duplicate(const zn_blob_tag* tag) {
  zn_blob_tag_check(tag);
  return zn_blob_tag_create(tag->bytes, tag->width);
}

void zn_blob_tag_finalise(zn_blob_tag* tag) {
  zn_blob_tag_check(tag);
  // Complemented guard words make a later use of this record fail the check instead of passing as
  // a live tag.
  tag->mag1 = ~ZN_BLOB_TAG_MAG1;
  tag->mag2 = ~ZN_BLOB_TAG_MAG2;
}

void zn_blob_tag_destroy(zn_blob_tag* tag) {
  if (tag == nullptr) return;
  zn_blob_tag_finalise(tag);
  mb_free(tag);
}

const u8* zn_blob_tag_get_bytes(const zn_blob_tag* tag) {
  zn_blob_tag_check(tag);
  return tag->bytes;
}

u64 zn_blob_tag_get_width(const zn_blob_tag* tag) {
  zn_blob_tag_check(tag);
  return tag->width;
}

void zn_blob_tag_set(zn_blob_tag* tag, const u8* bytes, u64 width) {
  zn_blob_tag_check(tag);
  HX_ASSERT(width <= ZN_BLOB_TAG_MAX_WIDTH, "BLOB tag width larger than the maximum tag width.");
  // Going from width 20 to 16 clears 20 bytes and then writes 16, leaving bytes 16 to 19 zero. The
  // clearing comes before the copy, so the source must not point into this tag's own bytes.
  if (width < tag->width) std::memset(tag->bytes, 0, tag->width);
  copy_bytes(tag, bytes, width);
}

bool zn_blob_tag_equal(const zn_blob_tag* a, const zn_blob_tag* b) {
  zn_blob_tag_check(a);
  zn_blob_tag_check(b);
  // Widths are compared first, so the byte comparison runs only over a length valid for both tags.
  return a->width == b->width && zn_blob_tag_bytes_equal(a->bytes, b->bytes, a->width);
}

int zn_blob_tag_compare_bytes(const u8* a, const u8* b, u64 width) {
  return hx_char_compare_bytes(a, width, b, width);
}

bool zn_blob_tag_bytes_equal(const u8* a, const u8* b, u64 width) {
  return zn_blob_tag_compare_bytes(a, b, width) == 0;
}

u64 zn_blob_tag_get_serialised_length(const zn_blob_tag* tag) {
  zn_blob_tag_check(tag);
  return tag->width + 1;
}

void zn_blob_tag_serialise(const zn_blob_tag* tag, u8* buffer, u64 buffer_length, u64* written) {
  zn_blob_tag_check(tag);
  const u64 length = tag->width + 1;
  HX_ASSERT(length == buffer_length, "Unexpected serialised length.");
  // The width fits in one byte because it is at most 32.
  buffer[0] = static_cast<u8>(tag->width);
  std::memcpy(buffer + 1, tag->bytes, tag->width);
  *written = length;
}

u64 zn_blob_tag_deserialise(zn_blob_tag* tag, const u8* buffer, u64 available, u64* consumed) {
  *consumed = 0;
  // The empty case is tested first so that buffer[0] is read only when it exists. A width byte of
  // 3 needs 4 bytes, so 3 available are refused.
  if (available == 0 || u64{buffer[0]} + 1 > available) {
    const u64 es = es_create(ZN_ERROR_NO_CODE, "Internal reference #0BF1BD20");
    es_add(es, "Buffer length is too small.");
    return es;
  }
  const u64 width = buffer[0];
  // The width byte comes from a peer or a file: one the record cannot hold
  // is refused, not asserted.
  if (width > ZN_BLOB_TAG_MAX_WIDTH) {
    return es_create(ZN_ERROR_INVALID_TAG,
                     "The serialised BLOB tag width %lu is larger than the maximum of %lu.", width,
                     ZN_BLOB_TAG_MAX_WIDTH);
  }
  // Reached only after both refusals, which is why a failed call leaves the tag untouched. It
  // initialises rather than sets, since the record may never have held a tag.
  zn_blob_tag_initialise(tag, buffer + 1, width);
  *consumed = width + 1;
  return 0;
}

void zn_blob_tag_bytes_to_hex(const u8* bytes, u64 width, char* text) {
  // The converter is given room for the digits alone; the NUL goes in separately after them.
  misc_bintohex_buffer(bytes, width, text, 2 * width);
  text[2 * width] = '\0';
}

void zn_blob_tag_to_hex(const zn_blob_tag* tag, char* text) {
  zn_blob_tag_check(tag);
  zn_blob_tag_bytes_to_hex(tag->bytes, tag->width, text);
}

u64 zn_blob_tag_check_text_length(const zn_blob_tag* tag, const zn_settings* settings) {
  zn_blob_tag_check(tag);
  return zn_check_tag_length(tag->width, settings);
}

u64 zn_blob_tag_recrypt(const u8* input, u64 length, encryption* first, encryption* second,
                        u8* output, u64 capacity, u64* output_length) {
  // Checked before any data is processed, so mixed directions touch neither cipher object's data
  // path nor the output.
  HX_ASSERT(encrypt_is_encrypting(first) == encrypt_is_encrypting(second),
            "Encrypt objects are in different crypt action.");
  *output_length = 0;
  // Holds the first stage's result. Its size caps the input at 32 bytes, and it is passed as the
  // capacity of that stage.
  u8 middle[ZN_BLOB_TAG_MAX_WIDTH];
  u64 middle_length = 0;
  u64 es = encrypt_process(first, input, length, middle, sizeof middle, &middle_length);
  if (es != 0) return es;
  HX_ASSERT(middle_length == length, "Unexpected output length %lu. Expecting %lu.", middle_length,
            length);
  u64 written = 0;
  es = encrypt_process(second, middle, middle_length, output, capacity, &written);
  if (es != 0) return es;
  // Both stages must preserve the length. The output length is set only after this check, so it
  // stays 0 when either stage returns an error.
  HX_ASSERT(written == middle_length, "Unexpected output length %lu. Expecting %lu.", written,
            middle_length);
  *output_length = written;
  return 0;
}

void zn_error_add_blob_not_found(u64 es, const zn_blob_tag* tag) {
  // Sized for the widest tag: 64 digits and the NUL.
  char text[ZN_BLOB_TAG_HEX_SIZE];
  zn_blob_tag_to_hex(tag, text);
  es_add(es, "BLOB %s is not in the zarnel.", text);
}
