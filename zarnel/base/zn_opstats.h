// The operation-statistics record: how much data one store operation took
// in and how much of it was new, before and after compression, with a flag
// saying whether the numbers were measured at all.
//
// Records are embedded in the objects of the store paths and initialised
// in place; nothing frees them. They are added up across the parts of a
// transfer and travel between peers as key/value texts in an observe
// object:
//   "Operation stats are valid" = "Yes" or "No"; when "Yes", also
//   "Input bytes", "Unique bytes pre-compression" and
//   "Unique bytes post-compression", each a decimal u64.
//
// Errors: a NULL or uninitialised record is a programming error (fatal
// assertions "Pointer is NULL.", "Mag1.", "Mag2."); every operation checks
// its records first. Texts from a peer are never an error: a form that
// does not parse leaves the record not valid.
//
// Thread safety: none; a record belongs to the object it is embedded in.
#ifndef ZARNEL_BASE_ZN_OPSTATS_H
#define ZARNEL_BASE_ZN_OPSTATS_H

#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct hx_observe_t;

inline constexpr u32 ZN_OPERATION_STATISTICS_MAG1 = ZN_KIND_STATISTICS_OPERATION;
inline constexpr u32 ZN_OPERATION_STATISTICS_MAG2 = 0x92E1A442;

// The keys of the key/value form.
inline constexpr const char* ZN_OPERATION_STATISTICS_KEY_VALID = "Operation stats are valid";
inline constexpr const char* ZN_OPERATION_STATISTICS_KEY_INPUT = "Input bytes";
inline constexpr const char* ZN_OPERATION_STATISTICS_KEY_UNIQUE_BEFORE =
    "Unique bytes pre-compression";
inline constexpr const char* ZN_OPERATION_STATISTICS_KEY_UNIQUE_AFTER =
    "Unique bytes post-compression";

// Object kind "statistics operation".
struct zn_operation_statistics {
  u32 mag1;           // ZN_OPERATION_STATISTICS_MAG1 once initialised
  bool valid;         // the numbers were measured
  u64 input;          // bytes the operation took in
  u64 unique_before;  // new bytes before compression
  u64 unique_after;   // new bytes after compression
  u32 mag2;           // ZN_OPERATION_STATISTICS_MAG2 once initialised
};

// Guard words set, not valid, the three numbers 0.
void zn_operation_statistics_initialise(zn_operation_statistics* r);
void zn_operation_statistics_check(const zn_operation_statistics* r, hx_check_strength strength);

// Valid, with the three numbers set (added; additions wrap).
void zn_operation_statistics_set(zn_operation_statistics* r, u64 input, u64 unique_before,
                                 u64 unique_after);
void zn_operation_statistics_add(zn_operation_statistics* r, u64 input, u64 unique_before,
                                 u64 unique_after);
// The valid flag and the three numbers of source.
void zn_operation_statistics_copy(zn_operation_statistics* target,
                                  const zn_operation_statistics* source);
// A valid source makes the target valid and adds its numbers; an invalid
// source changes nothing.
void zn_operation_statistics_accumulate(zn_operation_statistics* target,
                                        const zn_operation_statistics* source);

// Reads the key/value form: the record becomes not valid; unless the valid
// key's text equals "Yes" ignoring case it stays so. Only when all three
// numbers parse are they stored and the record made valid; otherwise its
// numbers are unchanged.
void zn_operation_statistics_read(zn_operation_statistics* r, hx_observe_t* observe);
// Writes the key/value form: the valid key and the three numbers for a
// valid record, only the valid key ("No") for an invalid one.
void zn_operation_statistics_write(const zn_operation_statistics* r, hx_observe_t* observe);

#endif
