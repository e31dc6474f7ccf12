// MD5 of a buffer and its running state. See hx_md5.h.
#include "halvex/foundation/hx_md5.h"

#include "halvex/foundation/hx_lowlevel.h"

void sf_md5_init(sf_md5_state* state) { hx_md_framing::start(state); }

void sf_md5_update(sf_md5_state* state, const void* data, u64 length) {
  hx_md_framing::update<hx_md5_transform>(state, data, length);
}

void sf_md5_final(const sf_md5_state* state, u8 digest[16]) {
  hx_md_framing::final<hx_md5_transform>(state, digest);
}

void sf_md5_buffer(const void* data, u64 length, u8 digest[16]) {
  sf_md5_state state;
  sf_md5_init(&state);
  // With length 0 the update returns before touching data, so data may then be null and the result
  // is the digest of the empty message.
  sf_md5_update(&state, data, length);
  sf_md5_final(&state, digest);
}
