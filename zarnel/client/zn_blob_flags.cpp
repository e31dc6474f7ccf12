/*
 * Turns a BLOB header's flag word into text by walking a name table in bit order.
 */
#include "zarnel/client/zn_blob_flags.h"

#include "halvex/foundation/hx_rope.h"

namespace {

// The index is the bit number, so the order must follow the enum: "Partial" at index 2 names flag
// 4.
constexpr const char* kFlagNames[] = {"Possibly Corrupt", "Cancelled",          "Partial",
                                      "Filtered",         "Full hash",          "Skipped filter",
                                      "Budget limited",   "Support non-linear", "Non-linear",
                                      "New stats",        "References required"};

}  // namespace

void zn_blob_header_flag_names(u32 flags, rope* text) {
  if (flags == 0) {
    rope_append_cstr(text, "Normal");
    return;
  }
  // Flags 5 give "Possibly Corrupt|Partial"; 2048 alone appends nothing, not "Normal".
  bool first = true;
  for (u32 bit = 0; bit < sizeof kFlagNames / sizeof kFlagNames[0]; bit++) {
    if ((flags & (u32{1} << bit)) == 0) continue;
    rope_append_printf(text, "%s%s", first ? "" : "|", kFlagNames[bit]);
    first = false;
  }
}
