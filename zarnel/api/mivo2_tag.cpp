// Tags: creation, destruction and the two hexadecimal text conversions.
#include <cstring>

#include "halvex/foundation/hx_convert.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/api/mivo2_frame.h"

namespace {
// The length is kept in the tag's first byte, a u8, so 255 is the largest value that survives the
// cast in mivo2_tag_create; 256 would be stored as 0.
constexpr u32 kMaximumTagLength = 255;
}  // namespace

// A tag is one length byte followed by that many content bytes. Only the length byte is set here,
// so the content has to be filled in before it is read. On failure *p_tag is left as it was.
extern "C" mivo2_error_t mivo2_tag_create(_mivo2_tag_t** p_tag, uint32_t tag_length,
                                          char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_param{p_tag, "p_tag"})) return frame.result();
  if (tag_length > kMaximumTagLength) {
    set_message_internal(message,
                         "%s() failed: Tag length too large, maximum %u bytes, %u requested.",
                         __func__, kMaximumTagLength, tag_length);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  // The limit has been checked, so the sum cannot wrap: it runs from 1 to 256 bytes. A tag of
  // length 0 still gets its length byte.
  auto* tag = static_cast<_mivo2_tag_t*>(mb_allocate(tag_length + 1));
  tag[0] = static_cast<u8>(tag_length);
  *p_tag = tag;
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_tag_destroy(_mivo2_tag_t* p_tag, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_param{p_tag, "p_tag"})) return frame.result();
  mb_free(p_tag);
  return frame.finish(MIVO2_SUCCESS);
}

// The tag is input as well as output: its first byte decides how many digits are required, so it
// must have been created with its length already. A tag of length 2 takes exactly 4 digits.
extern "C" mivo2_error_t mivo2_ascii_to_tag(const char* p_ascii, uint32_t ascii_length,
                                            _mivo2_tag_t* p_tag, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_param{p_ascii, "p_ascii"}, mivo2_param{p_tag, "p_tag"}))
    return frame.result();
  const u64 required = 2 * static_cast<u64>(p_tag[0]);
  if (ascii_length > required) {
    set_message_internal(message, "%s() failed: Input length too long, require %lu bytes.",
                         __func__, static_cast<unsigned long>(required));
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  if (ascii_length < required) {
    set_message_internal(message, "%s() failed: Input length too short, require %lu bytes.",
                         __func__, static_cast<unsigned long>(required));
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  // Writing starts after the length byte, so the tag keeps its length. The result is a null
  // pointer on success, otherwise the text that completes the message.
  const char* failure = misc_hextobin_buffer(p_ascii, ascii_length, p_tag + 1, p_tag[0]);
  if (failure != nullptr) {
    set_message_internal(message, "%s() failed: %s", __func__, failure);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}

extern "C" mivo2_error_t mivo2_tag_to_ascii(const _mivo2_tag_t* p_tag, char* p_ascii,
                                            uint32_t ascii_size, char** message) {
  mivo2_frame frame(mivo2_row(__func__), message);
  if (!frame.pass(mivo2_param{p_tag, "p_tag"}, mivo2_param{p_ascii, "p_ascii"}))
    return frame.result();
  // Two digits per byte and no room counted for a terminator: 20 bytes need 40 characters, 255
  // bytes need 510.
  const u32 required = 2 * static_cast<u32>(p_tag[0]);
  if (ascii_size < required) {
    set_message_internal(message,
                         "%s() failed: ASCII output buffer too short, require at least %u bytes.",
                         __func__, required);
    return frame.finish(MIVO2_ERROR_INVALID_ARGUMENT);
  }
  misc_bintohex_buffer(p_tag + 1, p_tag[0], p_ascii, ascii_size);
  clear_message_internal(message);
  return frame.finish(MIVO2_SUCCESS);
}
