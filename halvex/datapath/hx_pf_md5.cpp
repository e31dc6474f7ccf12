/*
 * Finds content-defined cuts by hashing a short window at successive positions, behind one entry
 * function that dispatches on an operation code. The caller supplies the context memory; INIT must
 * fill it, hasher included, before a parse or a length operation uses it, and FINALISE releases
 * the hasher. The single-length setters store without checking, so each parse judges the three
 * lengths again before it searches.
 */
#include "halvex/datapath/hx_pf_md5.h"

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_assert.h"

namespace {

constexpr u64 WINDOW = 16;  // bytes hashed from each candidate on

struct md5_context {
  u64 min;         // minimum blocklet length
  u64 mean;        // target mean
  u64 max;         // maximum
  u64 d;           // mean distance of the last parse
  u8 d_valid;      // never set: d follows the lengths on every parse
  signature* md5;  // owned
};
// Four u64 fields take 32 bytes, d_valid with its padding 8 and the pointer 8.
static_assert(sizeof(md5_context) == 48, "MD5-02 context is 48 bytes");

u64 text(const char* s) { return reinterpret_cast<u64>(s); }

const char* lengths_refusal(const u64* lengths) {
  const u64 min = lengths[0], mean = lengths[1], max = lengths[2];
  if (min < 64) return "The minimum blocklet length must be at least 64 bytes.";
  if (max > PF_MD5_MAX_LENGTH) return "The maximum blocklet length must not exceed 102400 bytes.";
  // This comes before the mean tests: past it max is above 64, so max - 64 cannot wrap below zero.
  // With 128 and 8192 the mean may run from 192 to 8128.
  if (min >= max) return "The minimum blocklet length must be below the maximum.";
  if (mean < min + 64)
    return "The mean blocklet length must exceed the minimum by at least 64 bytes.";
  if (mean > max - 64)
    return "The mean blocklet length must be at least 64 bytes below the maximum.";
  return nullptr;
}

u64 parse(md5_context* c, const u8* data, u64 n) {
  const u64 lengths[3] = {c->min, c->mean, c->max};
  if (lengths_refusal(lengths) != nullptr) {
    HX_FAIL("pf_md5: illegal blocklet length parameters.");
    return n;
  }
  if (!c->d_valid) c->d = blocklet_parser_mean_distance(c->min, c->mean, c->max);
  const u64 whole = c->max < n ? c->max : n;
  // With a minimum of 128, 143 bytes hold no full window after it and are answered whole; 144
  // bytes leave one candidate, 128.
  if (n < c->min + WINDOW) return whole;
  // end is exclusive and keeps the last window inside the data: for n = 1000 and a larger max it
  // is 985, so the last hash reads bytes 984 to 999.
  const u64 end = n - (WINDOW - 1) < c->max ? n - (WINDOW - 1) : c->max;
  u8 digest[16];
  for (u64 i = c->min; i < end; ++i) {
    sg_whole(c->md5, data + i, WINDOW, digest);
    u64 v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | digest[j];
    if (v % c->d == 1) {
      if (i < c->min) HX_FAIL("pf_md5.md5_large_blocklets: Min.");
      if (i > c->max) HX_FAIL("pf_md5.md5_large_blocklets: Max.");
      return i;
    }
  }
  return whole;
}

}  // namespace

u64 pf_md5(u32 op, void* context, u64 a, u64 b) {
  auto* c = static_cast<md5_context*>(context);
  switch (op) {
    case PARSER_OP_IDENTITY:
      return PARSER_IDENTITY;
    case PARSER_OP_NAME:
      return text("MD5");
    case PARSER_OP_VERSIONED_NAME:
      return text("MD5-02");
    case PARSER_OP_DESCRIPTION:
      return text("MD5 based parser with settable blocklet lengths");
    case PARSER_OP_SUPPORTED:
      return 1;
    case PARSER_OP_CONTEXT_SIZE:
      return sizeof(md5_context);
    case PARSER_OP_INIT:
      c->min = 128;
      c->mean = 2048;
      c->max = 8192;
      c->d = 0;
      c->d_valid = 0;
      c->md5 = sg_create(SG_MD5);
      return 0;
    case PARSER_OP_FINALISE:
      sg_destroy(c->md5);
      c->md5 = nullptr;
      return 0;
    case PARSER_OP_GET_MIN:
      return c->min;
    case PARSER_OP_GET_MEAN:
      return c->mean;
    case PARSER_OP_GET_MAX:
      return c->max;
    case PARSER_OP_PARSE:
      return parse(c, reinterpret_cast<const u8*>(a), b);
    case PARSER_OP_SET_MIN:
      c->min = b;
      return 0;
    case PARSER_OP_SET_MEAN:
      c->mean = b;
      return 0;
    case PARSER_OP_SET_MAX:
      c->max = b;
      return 0;
    case PARSER_OP_CHECK_LENGTHS:
      return text(lengths_refusal(reinterpret_cast<const u64*>(a)));
    // The three are judged together before any is stored, so a refusal leaves the context as it
    // was. The answer is the reason's address, or null when they were accepted.
    case PARSER_OP_SET_LENGTHS: {
      const u64* lengths = reinterpret_cast<const u64*>(a);
      const char* reason = lengths_refusal(lengths);
      if (reason == nullptr) {
        c->min = lengths[0];
        c->mean = lengths[1];
        c->max = lengths[2];
      }
      return text(reason);
    }
    default:
      HX_FAIL("pf_md5: Unknown operation argument.");
      return 0;
  }
}
