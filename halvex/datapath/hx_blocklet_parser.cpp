/*
 * Holds a fixed table of parser entry functions and wraps each of them behind one object and one
 * calling convention. A lookup by id or name yields an entry function, blocklet_parser_create
 * gives it a zeroed context, and the getters and setters check the object and then forward an
 * operation code to that function. Lengths judged as a set travel as a three-element array, and a
 * refusal comes back as a sentence that is turned into an error stack. The solver at the end uses
 * neither the table nor a parser object.
 */
#include "halvex/datapath/hx_blocklet_parser.h"

#include <cmath>
#include <cstring>

#include "halvex/datapath/hx_pf_fixed.h"
#include "halvex/datapath/hx_pf_flex5.h"
#include "halvex/datapath/hx_pf_md5.h"
#include "halvex/datapath/hx_pf_playback.h"
#include "halvex/foundation/hx_aligned.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_object.h"
#include "halvex/foundation/hx_string.h"

namespace {

// One registry entry. Several rows may share an id; the lookup by id then tries them in table
// order.
struct table_row {
  blocklet_parser_fn fn;
  u32 id;
};

// The order decides what a lookup by id returns: the fastest supported
// Flex5 first, the cross-checking one last.
const table_row kTable[] = {
    {pf_fixed, BLOCKLET_PARSER_FIXED},
    {pf_flex5_03, BLOCKLET_PARSER_FLEX5},
    {pf_flex5_02, BLOCKLET_PARSER_FLEX5},
    {pf_flex5_01, BLOCKLET_PARSER_FLEX5},
    {pf_flex5_ck, BLOCKLET_PARSER_FLEX5},
    {pf_md5, BLOCKLET_PARSER_MD5},
    {pf_playback_flex5, BLOCKLET_PARSER_PLAYBACK_FLEX5},
};

// Entry functions answer every operation with a u64, so a text comes back as a pointer in integer
// form and is cast back here.
const char* text_of(blocklet_parser_fn fn, u32 op, void* context) {
  return reinterpret_cast<const char*>(fn(op, context, 0, 0));
}

constexpr u64 OBJECT_ALIGNMENT = 64;
constexpr u64 CONTEXT_ALIGNMENT = 512;

}  // namespace

// ------------------------------------------------------------ lookups

blocklet_parser_fn blocklet_parser_find_by_id(u32 id) {
  for (const table_row& row : kTable) {
    // An unsupported row does not end the search. For id 5 the scan moves from pf_flex5_03 to
    // pf_flex5_02 and so on, and the result is nullptr only when no row with the id is supported.
    if (row.id == id && row.fn(PARSER_OP_SUPPORTED, nullptr, 0, 0) != 0) return row.fn;
  }
  return nullptr;
}

bool blocklet_parser_is_supported(blocklet_parser_fn fn) {
  return fn(PARSER_OP_SUPPORTED, nullptr, 0, 0) != 0;
}

u32 blocklet_parser_id_of_name(const char* name) {
  if (name == nullptr) return BLOCKLET_PARSER_NONE;
  for (const table_row& row : kTable) {
    // Compares family names only, and does not ask for processor support. The four Flex5 rows all
    // carry id 5, so it does not matter which of them matches.
    if (hx_string_equal(text_of(row.fn, PARSER_OP_NAME, nullptr), name, HX_CASE_INSENSITIVE))
      return row.id;
  }
  return BLOCKLET_PARSER_NONE;
}

blocklet_parser_fn blocklet_parser_find_by_name(const char* name) {
  if (name == nullptr) return nullptr;
  const u32 id = blocklet_parser_id_of_name(name);
  // A family name leads to the supported-only lookup, so "flex5" can give any of the Flex5 rows. A
  // versioned name such as "Flex5-01" is no family name, yields BLOCKLET_PARSER_NONE here and goes
  // on to the exact match below.
  if (id != BLOCKLET_PARSER_NONE) return blocklet_parser_find_by_id(id);
  for (const table_row& row : kTable) {
    if (hx_string_equal(text_of(row.fn, PARSER_OP_VERSIONED_NAME, nullptr), name,
                        HX_CASE_INSENSITIVE))
      return row.fn;
  }
  return nullptr;
}

// ------------------------------------------------------------ the object

blocklet_parser* blocklet_parser_create(blocklet_parser_fn fn) {
  if (fn == nullptr || fn(PARSER_OP_IDENTITY, nullptr, 0, 0) != PARSER_IDENTITY) {
    HX_FAIL("Not a blocklet parser function.");
    return nullptr;
  }
  // Asked with a NULL context because the answer is needed before there is one.
  const u64 size = fn(PARSER_OP_CONTEXT_SIZE, nullptr, 0, 0);
  auto* p =
      static_cast<blocklet_parser*>(mb_aligned_allocate(sizeof(blocklet_parser), OBJECT_ALIGNMENT));
  p->fn = fn;
  // A context size of 0 is raised to 1, so even a parser without state gets a block of its own to
  // pass around and free.
  p->context = mb_aligned_allocate(size == 0 ? 1 : size, CONTEXT_ALIGNMENT);
  std::memset(p->context, 0, size == 0 ? 1 : size);
  hx_guard_set(p, BLOCKLET_PARSER_MAG1, BLOCKLET_PARSER_MAG2);
  // INIT expects a zeroed context, so it has to follow the memset.
  fn(PARSER_OP_INIT, p->context, 0, 0);
  blocklet_parser_check(p);
  return p;
}

void blocklet_parser_check(const blocklet_parser* p) {
  if (p == nullptr) {
    HX_FAIL("Parser is NULL.");
    return;
  }
  // The order matters: fn is called only after mag1 has matched, so a wrong pointer is normally
  // caught before a stray function address is jumped to.
  if (p->mag1 != BLOCKLET_PARSER_MAG1) {
    HX_FAIL("Mag1.");
    return;
  }
  if (p->fn == nullptr || p->fn(PARSER_OP_IDENTITY, nullptr, 0, 0) != PARSER_IDENTITY) {
    HX_FAIL("Function.");
    return;
  }
  if (p->mag2 != BLOCKLET_PARSER_MAG2) HX_FAIL("Mag2.");
}

void blocklet_parser_destroy(blocklet_parser* p) {
  blocklet_parser_check(p);
  // mag1 is spoiled before the teardown starts, so a check made from here on fails at its first
  // comparison. FINALISE still needs the context and therefore runs before it is freed.
  p->mag1 = ~BLOCKLET_PARSER_MAG1;
  p->fn(PARSER_OP_FINALISE, p->context, 0, 0);
  mb_aligned_free(p->context);
  p->context = nullptr;
  p->mag2 = ~BLOCKLET_PARSER_MAG2;
  mb_aligned_free(p);
}

const char* blocklet_parser_get_name(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return text_of(p->fn, PARSER_OP_NAME, p->context);
}

const char* blocklet_parser_get_versioned_name(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return text_of(p->fn, PARSER_OP_VERSIONED_NAME, p->context);
}

const char* blocklet_parser_get_description(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return text_of(p->fn, PARSER_OP_DESCRIPTION, p->context);
}

u64 blocklet_parser_get_min_length(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return p->fn(PARSER_OP_GET_MIN, p->context, 0, 0);
}

u64 blocklet_parser_get_mean_length(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return p->fn(PARSER_OP_GET_MEAN, p->context, 0, 0);
}

u64 blocklet_parser_get_max_length(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return p->fn(PARSER_OP_GET_MAX, p->context, 0, 0);
}

// The value is passed on without looking at the other two lengths, so a caller changing several
// may pass through an unusable set in between.
void blocklet_parser_set_min_length(blocklet_parser* p, u64 length) {
  blocklet_parser_check(p);
  p->fn(PARSER_OP_SET_MIN, p->context, 0, length);
}

void blocklet_parser_set_mean_length(blocklet_parser* p, u64 length) {
  blocklet_parser_check(p);
  p->fn(PARSER_OP_SET_MEAN, p->context, 0, length);
}

void blocklet_parser_set_max_length(blocklet_parser* p, u64 length) {
  blocklet_parser_check(p);
  p->fn(PARSER_OP_SET_MAX, p->context, 0, length);
}

namespace {

u64 refusal(blocklet_parser_fn fn, const char* reason, u64 min, u64 mean, u64 max) {
  // The implementation's sentence is the base of the stack and the line with parser name and
  // lengths is added to it. The caller owns the result.
  u64 es = es_create(ES_INVALID_ARGUMENT, "%s", reason);
  es_add(es,
         "Blocklet parser %s cannot use the blocklet lengths %lu / %lu / %lu (minimum / mean / "
         "maximum).",
         text_of(fn, PARSER_OP_VERSIONED_NAME, nullptr), static_cast<unsigned long>(min),
         static_cast<unsigned long>(mean), static_cast<unsigned long>(max));
  return es;
}

}  // namespace

u64 blocklet_parser_check_lengths(blocklet_parser_fn fn, u64 min, u64 mean, u64 max) {
  if (fn == nullptr || fn(PARSER_OP_IDENTITY, nullptr, 0, 0) != PARSER_IDENTITY) {
    HX_FAIL("Not a blocklet parser function.");
    return 0;
  }
  const u64 lengths[3] = {min, mean, max};
  // The array lives on this stack frame and is handed over as an integer address, so an
  // implementation must read it during the call and not keep the pointer. An answer of 0 becomes
  // nullptr, meaning accepted.
  const char* reason = reinterpret_cast<const char*>(
      fn(PARSER_OP_CHECK_LENGTHS, nullptr, reinterpret_cast<u64>(lengths), 0));
  return reason == nullptr ? 0 : refusal(fn, reason, min, mean, max);
}

u64 blocklet_parser_set_lengths(blocklet_parser* p, u64 min, u64 mean, u64 max) {
  blocklet_parser_check(p);
  const u64 lengths[3] = {min, mean, max};
  const char* reason = reinterpret_cast<const char*>(
      p->fn(PARSER_OP_SET_LENGTHS, p->context, reinterpret_cast<u64>(lengths), 0));
  return reason == nullptr ? 0 : refusal(p->fn, reason, min, mean, max);
}

u64 blocklet_parser_verify_lengths(const blocklet_parser* p) {
  blocklet_parser_check(p);
  return blocklet_parser_check_lengths(p->fn, blocklet_parser_get_min_length(p),
                                       blocklet_parser_get_mean_length(p),
                                       blocklet_parser_get_max_length(p));
}

// ------------------------------------------------------------ the solver

u64 blocklet_parser_mean_distance(u64 min, u64 mean, u64 max) {
  // Converted before subtracting, so a mean below the minimum gives a negative number instead of a
  // wrapped unsigned one.
  const double a = static_cast<double>(mean) - static_cast<double>(min);
  const double d = static_cast<double>(max) - static_cast<double>(min);
  // Start near the answer for an unlimited maximum, where 1/q is A + 1. For 512/2048/8192 that
  // would be 1537; cutting at 8192 moves the solution to about 1547.8.
  double b = 1.0 - 1.0 / a;
  // b = 1 is a root of f for every A and D, since 1 - (A + 1) + A = 0. With 512/513 the start is
  // 0, becomes 1 here, and the first step stays there.
  if (b < 0.9) b += 1.0;
  // f(b) = b^(D+1) - (A+1) b + A is zero where min + b + b^2 + ... + b^D =
  // mean. A NaN step compares unequal and so runs on, as the count allows.
  for (int i = 0; i < 1000; ++i) {
    const double f = std::pow(b, d + 1.0) - (a + 1.0) * b + a;
    const double df = (d + 1.0) * std::pow(b, d) - (a + 1.0);
    const double next = b - f / df;
    if (next == b) break;
    b = next;
  }
  // b is 1 - q, so this is 1/q. The next line rounds it half up: 1547.8 becomes 1548.
  const double x = 1.0 / (1.0 - b);
  const double r = x - std::floor(x) < 0.5 ? std::floor(x) : std::ceil(x);
  // Degenerate sets land on b >= 1 (x infinite or negative) or on NaN;
  // converting those to an integer is undefined, so they count as "no
  // solution" (0) before the conversion.
  u64 ri = 0;
  // The upper limit is 2 to the 64th, the first value a u64 cannot hold.
  if (std::isfinite(r) && r >= 1.0 && r < 18446744073709551616.0) ri = static_cast<u64>(r);
  // A distance above the maximum gives way to the mean: 512/8000/8192 continues with 8000, whose
  // nearest prime is 7993.
  const u64 result = ri >= 1 && ri <= max ? ri : mean;
  return misc_find_nearest_prime(result);
}
