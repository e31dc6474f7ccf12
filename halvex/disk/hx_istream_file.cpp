/*
 * Feeds an input stream from a file object through one callback, is_fnf, that is_attach_file
 * registers as the source.
 */
#include "halvex/disk/hx_istream_file.h"

#include "halvex/disk/hx_file.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_istream.h"

namespace {

u64 is_fnf(void* context, u8 action, u64) {
  if (action != IS_ACTION_CHAR) return 0;
  i64 ch = 0;
  u64 es = file_read_char(static_cast<file_object*>(context), &ch);
  if (es) {
    es_free(es);
    return IS_END;
  }
  // A negative ch without an error also ends the stream.
  return ch < 0 ? IS_END : static_cast<u64>(ch);
}

}  // namespace

void is_attach_file(i_stream* is, file_object* f) {
  file_check(f);
  is_att(is, f, is_fnf, IS_UNKNOWN_LENGTH);
}
