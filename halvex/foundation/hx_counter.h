// Diagnostic counters: messages counted by severity.
//
// A log object with a record attached counts every message it is given;
// verification and repair reports keep and add up records, print them as a
// sentence for people (dg_str) or as a compact tuple (dg_tup) that dg_parse
// reads back.
//
// A record is plain data: held by the caller (cleared with dg_clear) or
// allocated by dg_create. No locking: a record belongs to one thread at a
// time (the log object that counts into it serialises its own messages).
#ifndef HALVEX_FOUNDATION_HX_COUNTER_H
#define HALVEX_FOUNDATION_HX_COUNTER_H

#include "halvex/foundation/hx_types.h"

// Counters in record order, with their letters in the compact form and the
// log levels counted into them.
struct dg_record {
  u64 warnings;    // W  Warning
  u64 errors;      // E  Error
  u64 severe;      // S  Severe
  u64 fatal;       // F  Fatal
  u64 assertions;  // A  Assert
  u64 usr1;        // X  Information
  u64 usr2;        // Y  Notice
  u64 usr3;        // Z  (none)
};

// Enough for every text of dg_str and dg_tup.
inline constexpr u64 DG_TEXT_SIZE = 256;

// A zeroed record from the library allocator; dg_destroy zeroes and frees it.
dg_record* dg_create();
void dg_destroy(dg_record* record);
void dg_clear(dg_record* record);
void dg_copy(dg_record* destination, const dg_record* source);
// Adds counter by counter.
void dg_add(dg_record* destination, const dg_record* source);
bool dg_equal(const dg_record* a, const dg_record* b);
// warnings + errors + severe + fatal + assertions.
u64 dg_total(const dg_record* record);
// 5 assertions, 4 fatal, 3 severe, 2 errors, 1 warnings, else 0.
u64 dg_severity(const dg_record* record);

// The sentence: "SUCCESS: No diagnostics." or, for example, "There was 1
// Error and 2 Warnings." (usr counters play no part). `text` holds
// DG_TEXT_SIZE bytes. Returns text.
char* dg_str(const dg_record* record, char* text);
// The compact form: "(" and, for each non-zero counter in record order, its
// letter and count, separated by ",", then ")"; "()" for zeros. A count above
// 0xFFFFFFFF asserts "dg_tup: war." ... "dg_tup: usr3.". Returns text.
char* dg_tup(const dg_record* record, char* text);
// Reads the compact form: letters in record order, each at most once, counts
// 1..0xFFFFFFFF without leading zeros, nothing after ")". True when the whole
// text was valid; otherwise the record holds what was read so far.
bool dg_parse(dg_record* record, const char* text);

#endif
