// The operation-statistics record and its key/value form.
#include "zarnel/base/zn_opstats.h"

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_string.h"

// The one operation that does not check the guard words first, since it is the one that writes
// them. The record may hold anything before the call, but must not be NULL.
void zn_operation_statistics_initialise(zn_operation_statistics* r) {
  HX_ASSERT(r != nullptr, "Pointer is NULL.");
  hx_guard_set(r, ZN_OPERATION_STATISTICS_MAG1, ZN_OPERATION_STATISTICS_MAG2);
  r->valid = false;
  r->input = 0;
  r->unique_before = 0;
  r->unique_after = 0;
}

// The check is the same for every strength.
void zn_operation_statistics_check(const zn_operation_statistics* r, hx_check_strength strength) {
  (void)strength;
  HX_GUARD_CHECK(r, ZN_OPERATION_STATISTICS_MAG1, ZN_OPERATION_STATISTICS_MAG2, "Pointer is NULL.",
                 "Mag1.", "Mag2.");
}

void zn_operation_statistics_set(zn_operation_statistics* r, u64 input, u64 unique_before,
                                 u64 unique_after) {
  zn_operation_statistics_check(r, HX_CHECK_LIGHT);
  r->valid = true;
  r->input = input;
  r->unique_before = unique_before;
  r->unique_after = unique_after;
}

// Adds to whatever the record holds, valid or not. After initialise those numbers are 0, so the
// first add acts like a set: adding 1, 2, 3 and then 10, 20, 30 gives 11, 22, 33.
void zn_operation_statistics_add(zn_operation_statistics* r, u64 input, u64 unique_before,
                                 u64 unique_after) {
  zn_operation_statistics_check(r, HX_CHECK_LIGHT);
  r->valid = true;
  r->input += input;
  r->unique_before += unique_before;
  r->unique_after += unique_after;
}

// Copies field by field and leaves the target's guard words alone. Unlike accumulate, it passes on
// an invalid source too, so the target can lose its valid flag here.
void zn_operation_statistics_copy(zn_operation_statistics* target,
                                  const zn_operation_statistics* source) {
  zn_operation_statistics_check(target, HX_CHECK_LIGHT);
  zn_operation_statistics_check(source, HX_CHECK_LIGHT);
  target->valid = source->valid;
  target->input = source->input;
  target->unique_before = source->unique_before;
  target->unique_after = source->unique_after;
}

// The source's numbers are passed by value, so a valid record accumulated into itself is simply
// doubled.
void zn_operation_statistics_accumulate(zn_operation_statistics* target,
                                        const zn_operation_statistics* source) {
  zn_operation_statistics_check(target, HX_CHECK_LIGHT);
  zn_operation_statistics_check(source, HX_CHECK_LIGHT);
  if (!source->valid) return;
  zn_operation_statistics_add(target, source->input, source->unique_before, source->unique_after);
}

namespace {

// The parser answers nullptr on success. A missing key needs no case of its own: the text found
// for it is no number, so it fails here like "-60" or a value above the u64 range.
bool read_number(hx_observe_t* observe, const char* key, u64* value) {
  hx_observe_pair pair;
  hx_observe_get(observe, key, 0, &pair);
  return hx_string_to_u64(pair.value, value) == nullptr;
}

// Writes the decimal text that read_number parses, so a u64 survives the round trip.
void write_number(hx_observe_t* observe, const char* key, u64 value) {
  char text[HX_STRING_NUMBER_SIZE];
  hx_string_from_u64(value, text);
  hx_observe_set_value(observe, key, text, 0);
}

}  // namespace

void zn_operation_statistics_read(zn_operation_statistics* r, hx_observe_t* observe) {
  zn_operation_statistics_check(r, HX_CHECK_LIGHT);
  // Cleared before anything is looked up, so that each early return below leaves the record not
  // valid.
  r->valid = false;
  hx_observe_pair pair;
  hx_observe_get(observe, ZN_OPERATION_STATISTICS_KEY_VALID, 0, &pair);
  if (!hx_string_equal(pair.value, "Yes", HX_CASE_INSENSITIVE)) return;
  // Parsed into locals first: a form whose third number is bad must not leave the first two in the
  // record.
  u64 input, unique_before, unique_after;
  if (!read_number(observe, ZN_OPERATION_STATISTICS_KEY_INPUT, &input) ||
      !read_number(observe, ZN_OPERATION_STATISTICS_KEY_UNIQUE_BEFORE, &unique_before) ||
      !read_number(observe, ZN_OPERATION_STATISTICS_KEY_UNIQUE_AFTER, &unique_after))
    return;
  zn_operation_statistics_set(r, input, unique_before, unique_after);
}

// For an invalid record, number keys already in the object are not removed. They do no harm to
// zn_operation_statistics_read, which stops at a valid key that is not "Yes" before it looks at
// them.
void zn_operation_statistics_write(const zn_operation_statistics* r, hx_observe_t* observe) {
  zn_operation_statistics_check(r, HX_CHECK_LIGHT);
  if (!r->valid) {
    hx_observe_set_value(observe, ZN_OPERATION_STATISTICS_KEY_VALID, "No", 0);
    return;
  }
  hx_observe_set_value(observe, ZN_OPERATION_STATISTICS_KEY_VALID, "Yes", 0);
  write_number(observe, ZN_OPERATION_STATISTICS_KEY_INPUT, r->input);
  write_number(observe, ZN_OPERATION_STATISTICS_KEY_UNIQUE_BEFORE, r->unique_before);
  write_number(observe, ZN_OPERATION_STATISTICS_KEY_UNIQUE_AFTER, r->unique_after);
}
