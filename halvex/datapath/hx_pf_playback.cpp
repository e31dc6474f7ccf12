/*
 * Answers the name and parse operations itself and passes the other known ones to the wrapped
 * parser with the same context. That context is therefore sized, initialised and finalised by the
 * wrapped parser, and no state of this one goes into it. The parser lookup and the search table
 * are static, made on first use and shared between contexts.
 */
#include "halvex/datapath/hx_pf_playback.h"

#include "halvex/containers/hx_scanner_backend.h"
#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_mocklet.h"
#include "halvex/foundation/hx_assert.h"

namespace {

// The first four bytes of every mock blocklet header (hx_mocklet.h).
const u8 kMagic[4] = {0x44, 0xD4, 0x47, 0xE5};

// Forward shift table of the one-needle search for the magic, built once.
struct magic_table {
  u64 forward[256];
  magic_table() {
    hx_scanner_shift_forward_reset(forward, sizeof kMagic);
    hx_scanner_shift_forward_add(forward, kMagic, sizeof kMagic);
  }
};

const magic_table& magic_shifts() {
  static const magic_table table;
  return table;
}

blocklet_parser_fn wrapped() {
  static const blocklet_parser_fn fn = blocklet_parser_find_by_id(BLOCKLET_PARSER_FLEX5);
  return fn;
}

u64 text(const char* s) { return reinterpret_cast<u64>(s); }

u64 parse(void* context, const u8* data, u64 n) {
  blocklet_parser_fn flex5 = wrapped();
  // Always parse: a playback run must cost what a real one costs.
  const u64 r = flex5(PARSER_OP_PARSE, context, reinterpret_cast<u64>(data), n);
  // Read on each call, because the setters may change the lengths between parses.
  const u64 min = flex5(PARSER_OP_GET_MIN, context, 0, 0);
  const u64 max = flex5(PARSER_OP_GET_MAX, context, 0, 0);
  bool found = false;
  const u64 length = hx_mocklet_length(data, n, &found);
  // A length under the minimum counts only when the data ends within it: with a minimum of 512, a
  // 100-byte one is taken if n is at most 100. A zero length would leave a caller that adds up the
  // results stuck.
  if (found && length <= max && length != 0 && (length >= min || n <= length)) return length;
  if (n <= min) return r;
  const u64 end = n < max ? n : max;
  const u64 q =
      hx_scanner_horspool_forward(data, min, end, kMagic, sizeof kMagic, magic_shifts().forward);
  return q == HX_NONE64 ? r : q;
}

}  // namespace

u64 pf_playback_flex5(u32 op, void* context, u64 a, u64 b) {
  switch (op) {
    case PARSER_OP_NAME:
      return text("Playback_Flex5");
    case PARSER_OP_VERSIONED_NAME:
      return text("Playback_Flex5-01");
    case PARSER_OP_DESCRIPTION:
      return text("Playback parser simulating flex5 performance.");
    case PARSER_OP_PARSE:
      return parse(context, reinterpret_cast<const u8*>(a), b);
    // Listed one by one so that an unknown operation asserts here instead of being passed on.
    case PARSER_OP_IDENTITY:
    case PARSER_OP_SUPPORTED:
    case PARSER_OP_CONTEXT_SIZE:
    case PARSER_OP_INIT:
    case PARSER_OP_FINALISE:
    case PARSER_OP_GET_MIN:
    case PARSER_OP_GET_MEAN:
    case PARSER_OP_GET_MAX:
    case PARSER_OP_SET_MIN:
    case PARSER_OP_SET_MEAN:
    case PARSER_OP_SET_MAX:
    case PARSER_OP_CHECK_LENGTHS:
    case PARSER_OP_SET_LENGTHS:
      return wrapped()(op, context, a, b);
    default:
      HX_FAIL("Unknown operation argument.");
      return 0;
  }
}
