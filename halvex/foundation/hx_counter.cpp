/*
 * Keeps eight message counts in a plain record and turns them into a sentence or a compact tuple
 * that can be read back. A small helper addresses the fields as an array starting at `warnings`,
 * and the letter and message tables follow the same index, so adding, comparing, writing and
 * parsing agree on one order. Total, severity and the sentence name their fields directly and
 * leave the three usr counters out. Texts go into a buffer of DG_TEXT_SIZE bytes owned by the
 * caller.
 */
#include "halvex/foundation/hx_counter.h"

#include <cstdio>
#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_mem.h"

namespace {

// The counters by index in record order.
u64* counter(dg_record* r, int i) { return &(&r->warnings)[i]; }
const u64* counter(const dg_record* r, int i) { return &(&r->warnings)[i]; }

// Must match the number of fields in dg_record, and both tables below must keep the field order; a
// new counter needs a change in all of them.
constexpr int kCounters = 8;
const char kLetters[kCounters] = {'W', 'E', 'S', 'F', 'A', 'X', 'Y', 'Z'};
const char* const kTooBig[kCounters] = {"dg_tup: war.",  "dg_tup: err.", "dg_tup: sev.",
                                        "dg_tup: fat.",  "dg_tup: ass.", "dg_tup: usr1.",
                                        "dg_tup: usr2.", "dg_tup: usr3."};

}  // namespace

dg_record* dg_create() {
  dg_record* r = static_cast<dg_record*>(mb_allocate(sizeof(dg_record)));
  // The fresh block is zeroed before anyone can read a count from it.
  dg_clear(r);
  return r;
}

void dg_destroy(dg_record* record) {
  dg_clear(record);
  mb_free(record);
}

void dg_clear(dg_record* record) { std::memset(record, 0, sizeof *record); }

void dg_copy(dg_record* destination, const dg_record* source) { *destination = *source; }

void dg_add(dg_record* destination, const dg_record* source) {
  for (int i = 0; i < kCounters; ++i) *counter(destination, i) += *counter(source, i);
}

bool dg_equal(const dg_record* a, const dg_record* b) {
  for (int i = 0; i < kCounters; ++i)
    if (*counter(a, i) != *counter(b, i)) return false;
  return true;
}

u64 dg_total(const dg_record* r) {
  return r->warnings + r->errors + r->severe + r->fatal + r->assertions;
}

u64 dg_severity(const dg_record* r) {
  // Tested from the gravest down, so the first non-zero counter decides: 1 warning and 2 severe
  // give 3.
  if (r->assertions) return 5;
  if (r->fatal) return 4;
  if (r->severe) return 3;
  if (r->errors) return 2;
  if (r->warnings) return 1;
  return 0;
}

char* dg_str(const dg_record* r, char* text) {
  struct Item {
    u64 count;
    const char* name;
  } items[] = {{r->assertions, "Assertion error"},
               {r->fatal, "Fatal error"},
               {r->severe, "Severe error"},
               {r->errors, "Error"},
               {r->warnings, "Warning"}};
  const Item* present[5];
  int n = 0;
  for (const Item& item : items)
    if (item.count) present[n++] = &item;
  if (n == 0) {
    std::snprintf(text, DG_TEXT_SIZE, "SUCCESS: No diagnostics.");
    return text;
  }
  // The verb follows the first item alone, so 1 error and 2 warnings read "There was 1 Error and 2
  // Warnings."
  u64 used = static_cast<u64>(
      std::snprintf(text, DG_TEXT_SIZE, "There %s", present[0]->count == 1 ? "was " : "were "));
  for (int i = 0; i < n; ++i) {
    const char* joint = i == 0 ? "" : i == n - 1 ? " and " : ", ";
    // `used` cannot pass the buffer size: five counts of 20 digits with all names and joints come
    // to 183 characters.
    used += static_cast<u64>(std::snprintf(text + used, DG_TEXT_SIZE - used, "%s%1lu %s%s", joint,
                                           present[i]->count, present[i]->name,
                                           present[i]->count == 1 ? "" : "s"));
  }
  std::snprintf(text + used, DG_TEXT_SIZE - used, ".");
  return text;
}

char* dg_tup(const dg_record* r, char* text) {
  u64 used = 0;
  text[used++] = '(';
  bool first = true;
  for (int i = 0; i < kCounters; ++i) {
    const u64 count = *counter(r, i);
    if (count == 0) continue;
    // The same upper limit as in dg_parse, so what is written can be read back.
    HX_ASSERT(count <= 0xFFFFFFFFu, "%s", kTooBig[i]);
    used += static_cast<u64>(std::snprintf(text + used, DG_TEXT_SIZE - used, "%s%c%lu",
                                           first ? "" : ",", kLetters[i], count));
    first = false;
  }
  std::snprintf(text + used, DG_TEXT_SIZE - used, ")");
  return text;
}

bool dg_parse(dg_record* record, const char* text) {
  dg_clear(record);
  const char* p = text;
  if (*p++ != '(') return false;
  if (*p == ')') return p[1] == '\0';
  int next = 0;  // the first counter index still allowed
  for (;;) {
    int index = -1;
    // Starts after the last counter read, so repeated or misplaced letters are not found: in
    // "(E1,W1)" the search after E begins at S.
    for (int i = next; i < kCounters; ++i)
      if (*p == kLetters[i]) index = i;
    if (index < 0) return false;
    ++p;
    if (*p < '1' || *p > '9') return false;
    u64 value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<u64>(*p++ - '0');
      // Checked after every digit, which also keeps `value` far from overflowing 64 bits.
      if (value > 0xFFFFFFFFu) return false;
    }
    *counter(record, index) = value;
    next = index + 1;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == ')') return p[1] == '\0';
    return false;
  }
}
