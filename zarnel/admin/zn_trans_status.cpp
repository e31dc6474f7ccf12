/*
 * Asks the server for its status and turns the answer into one list of pairs per connection. The
 * client half waits for the whole answer, reads the error record, and only on success lets the
 * decoder loose on the queued bytes. For each set the decoder takes one byte from channel 4, a
 * length from channel 2 and that many bytes from channel 3, so the three channels must stay in
 * step. A failure drops the sets already decoded.
 */
#include "zarnel/admin/zn_trans_status.h"

#include <cstring>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/session/zn_trans.h"

namespace {

u64 short_reply() {
  u64 es = 0;
  zn_trans_mark_network_error(&es);
  return es;
}

// A text field of a record: up to its first NUL, never past the field.
std::string field(const u8* b, u64 size) {
  const void* nul = std::memchr(b, '\0', size);
  // Without a NUL the last byte is dropped: a full 128-byte value gives 127 characters.
  const u64 n = nul ? static_cast<u64>(static_cast<const u8*>(nul) - b) : size - 1;
  return std::string(reinterpret_cast<const char*>(b), n);
}

}  // namespace

const std::string* zn_status_find(const zn_status_values& values, const char* description) {
  // The first match wins. The pointer leads into the set itself, so it lasts only while the set is
  // unchanged.
  for (const auto& [d, v] : values)
    if (d == description) return &v;
  return nullptr;
}

bool zn_status_decode(const u8* bytes, u64 length, zn_status_values* out) {
  out->clear();
  // With 209-byte records, 418 bytes are two records and 100 bytes are refused; 0 passes and gives
  // an empty set.
  if (length % HX_OBSERVE_RECORD_SIZE != 0) return false;
  for (u64 at = 0; at < length; at += HX_OBSERVE_RECORD_SIZE)
    out->emplace_back(field(bytes + at, HX_OBSERVE_DESCRIPTION_SIZE),
                      field(bytes + at + HX_OBSERVE_DESCRIPTION_SIZE, HX_OBSERVE_VALUE_SIZE));
  return true;
}

u64 zn_trans_status_read_reply(transact_t* t, std::vector<zn_status_values>* out) {
  out->clear();
  // Asked before channel 2, since a reply in the old format can fill the other channels as well.
  if (tr_bytes_available(t, 5) != 0)
    return es_create(0xFFFFFFFFu,
                     "Cannot process Zarnel v2.7 or earlier server status.\nIn order to receive "
                     "status, please install Zarnel v2.8 or greater.");
  if (tr_bytes_available(t, 2) == 0) return short_reply();
  // Everything stands queued: a length beyond what arrived is a short
  // reply, never a wait or an allocation the reply does not back.
  while (tr_bytes_available(t, 4) != 0) {
    u8 one = 0;
    tr_read(t, 4, &one, 1);
    u32 length = 0;
    if (u64 es = tr_read_queued_u32(t, 2, &length)) {
      es_free(es);
      out->clear();
      return short_reply();
    }
    if (tr_bytes_available(t, 3) < length) {
      out->clear();
      return short_reply();
    }
    std::string bytes(length, '\0');
    if (length != 0 && tr_read(t, 3, bytes.data(), length) != length) {
      out->clear();
      return short_reply();
    }
    zn_status_values values;
    if (!zn_status_decode(reinterpret_cast<const u8*>(bytes.data()), length, &values)) {
      out->clear();
      return short_reply();
    }
    out->push_back(std::move(values));
  }
  return 0;
}

u64 zn_trans_status_client(transact_t* t, std::vector<zn_status_values>* out) {
  out->clear();
  return zn_trans_client_frame(t, [&](u64* es) {
    tr_write_string_eoc_x(t, 0, "Status");
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *es = zn_trans_receive_error(t, 0, 1);
    if (*es == 0) *es = zn_trans_status_read_reply(t, out);
    tr_end_x(t);
  });
}
