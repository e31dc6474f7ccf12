/*
 * Implements the parser as a single dispatch function, where op picks the action and a and b carry
 * its arguments. One length in the caller's context is the whole state: init and the accepting
 * setters write it, the getters and the parse read it, so init has to run first.
 */
#include "halvex/datapath/hx_pf_fixed.h"

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/foundation/hx_assert.h"

namespace {

struct fixed_context {
  u64 length;  // every blocklet but a buffer's last
};

u64 text(const char* s) { return reinterpret_cast<u64>(s); }

// Looks at the mean alone, so {512, 63, 8192} is refused while the minimum and maximum beside it
// are ignored.
const char* lengths_refusal(const u64* lengths) {
  if (lengths[1] < PF_FIXED_MIN_LENGTH)
    return "The fixed blocklet length must be at least 64 bytes.";
  return nullptr;
}

}  // namespace

u64 pf_fixed(u32 op, void* context, u64 a, u64 b) {
  // The cast is harmless for a null context; c is dereferenced only by operations that use the
  // length.
  auto* c = static_cast<fixed_context*>(context);
  switch (op) {
    case PARSER_OP_IDENTITY:
      return PARSER_IDENTITY;
    case PARSER_OP_NAME:
      return text("Fixed");
    case PARSER_OP_VERSIONED_NAME:
      return text("Fixed-01");
    case PARSER_OP_DESCRIPTION:
      return text("Fixed-length parser with settable blocklet lengths");
    case PARSER_OP_SUPPORTED:
      return 1;
    case PARSER_OP_CONTEXT_SIZE:
      return sizeof(fixed_context);
    case PARSER_OP_INIT:
      c->length = 2048;
      return 0;
    case PARSER_OP_FINALISE:
      return 0;
    case PARSER_OP_GET_MIN:
    case PARSER_OP_GET_MEAN:
    case PARSER_OP_GET_MAX:
      return c->length;
    case PARSER_OP_PARSE:
      // The content at a is not read. With length 2048 and 1808 bytes left the result is 1808, and
      // 0 bytes give 0.
      return c->length < b ? c->length : b;
    case PARSER_OP_SET_MIN:
      HX_FAIL("pf_fixed: Cannot set minimum length.");
      return 0;
    case PARSER_OP_SET_MEAN:
      if (b < PF_FIXED_MIN_LENGTH) {
        HX_FAIL("pf_fixed: Blocklet size too small.");
        return 0;
      }
      c->length = b;
      return 0;
    case PARSER_OP_SET_MAX:
      HX_FAIL("pf_fixed: Cannot set maximum length.");
      return 0;
    case PARSER_OP_CHECK_LENGTHS:
      return text(lengths_refusal(reinterpret_cast<const u64*>(a)));
    case PARSER_OP_SET_LENGTHS: {
      const u64* lengths = reinterpret_cast<const u64*>(a);
      const char* reason = lengths_refusal(lengths);
      // A refusal leaves the old length in place; acceptance returns the null reason as 0.
      if (reason == nullptr) c->length = lengths[1];
      return text(reason);
    }
    default:
      HX_FAIL("pf_fixed: Unknown operation argument.");
      return 0;
  }
}
