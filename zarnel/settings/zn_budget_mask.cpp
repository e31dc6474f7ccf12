/*
 * Converts a set of budgeted operations between a bit mask and a comma-separated list of names.
 * Both directions go through one name table whose index is the bit number, so reordering it
 * changes the meaning of existing masks. A bad mask is an assertion failure when written as text
 * but an ordinary error in the verify function, which therefore has to come first for a mask from
 * outside.
 */
#include "zarnel/settings/zn_budget_mask.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "zarnel/base/zn_error.h"

namespace {

// Indexed by operation id, which is also the bit number in a mask.
const char* const kOperationNames[ZN_BLOB_BUDGET_OPERATION_COUNT] = {
    "ClusterHeaderReads",
    "ClusterHeaderWrites",
    "IndexBucketReads",
};

const char kDisabled[] = "Disabled";

}  // namespace

const char* zn_blob_budget_operation_name(u32 operation) {
  HX_ASSERT(operation < ZN_BLOB_BUDGET_OPERATION_COUNT, "Not a valid BLOB budget operation: %d.",
            static_cast<int>(operation));
  return kOperationNames[operation];
}

// The caller owns the rope. Names come in bit order: mask 5 has bits 0 and 2 and gives
// "ClusterHeaderReads,IndexBucketReads".
rope* zn_blob_budget_mask_to_text(u64 mask) {
  HX_ASSERT(mask <= ZN_BLOB_BUDGET_MASK_MAX, "Invalid BLOB budget mask.");
  if (mask == 0) return rope_create(kDisabled);
  rope* text = rope_create(nullptr);
  for (u32 op = 0; op < ZN_BLOB_BUDGET_OPERATION_COUNT; op++) {
    if ((mask & (u64{1} << op)) == 0) continue;
    if (!rope_is_empty(text)) rope_append_char(text, ',');
    rope_append_cstr(text, kOperationNames[op]);
  }
  return text;
}

u64 zn_blob_budget_mask_from_text(const char* text, u64* mask) {
  HX_ASSERT(text != nullptr && mask != nullptr, "NULL argument.");
  // Accepted only as the whole text; within a list "Disabled" is not in the table and is an error.
  if (*text == '\0' || hx_string_equal(text, kDisabled, HX_CASE_INSENSITIVE)) {
    *mask = 0;
    return 0;
  }
  u64 bits = 0;
  rope* piece = rope_create(nullptr);
  const char* start = text;
  for (;;) {
    const char* end = std::strchr(start, ',');
    // Pieces are not trimmed, and a trailing comma leaves an empty last piece, which matches no
    // name and is refused.
    u64 n = end != nullptr ? static_cast<u64>(end - start) : std::strlen(start);
    rope_set_bytes(piece, start, n);
    u32 op = 0;
    while (op < ZN_BLOB_BUDGET_OPERATION_COUNT &&
           !hx_string_equal(rope_cstr(piece), kOperationNames[op], HX_CASE_INSENSITIVE)) {
      op++;
    }
    if (op == ZN_BLOB_BUDGET_OPERATION_COUNT) {
      // The message quotes the piece, so it is built before the rope goes. *mask is left untouched
      // on this path.
      u64 es = es_create(ZN_ERROR_BAD_SETTINGS,
                         "\"%s\" is not the name of an operation which can be budgeted.",
                         rope_cstr(piece));
      rope_destroy(piece);
      return es;
    }
    // Repeated names do no harm, and order does not matter: "IndexBucketReads,ClusterHeaderReads"
    // gives 4 | 1 = 5.
    bits |= u64{1} << op;
    if (end == nullptr) break;
    start = end + 1;
  }
  rope_destroy(piece);
  *mask = bits;
  return 0;
}

u64 zn_blob_budget_mask_verify(u64 mask) {
  if (mask <= ZN_BLOB_BUDGET_MASK_MAX) return 0;
  return es_create(ZN_ERROR_BAD_SETTINGS, "The BLOB budget mask has invalid bits set.");
}
