/*
 * Runs the client's side of two negotiations in which the server lists what it can do and the
 * client names one entry. Each writes its command on channel 0, reads the list from channel 2 and
 * answers on channel 1, all inside zn_trans_client_frame, to which `own` carries an error found
 * here. A pick goes through finish_pick_x, which reads the status and ends the transaction. A
 * "Bye" returns before that, with the transaction still open.
 */
#include "zarnel/session/zn_trans_selection.h"

#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_trans.h"

namespace {

// Compares whole entries with case, so an offer of "gzip" does not count as "GZip".
bool offered(const rope* offer, const char* name) {
  return hx_string_in_comma_list(offer, name, HX_CASE_SENSITIVE);
}

// Reads the offer after channel 2's EOC; false when it passes the bound.
bool read_offer_x(transact_t* t, rope* offer, u64* own) {
  // The command on channel 0 must be closed before the wait, since the server answers it with the
  // list and both sides would otherwise wait for each other.
  tr_send_eoc_x(t, 0);
  tr_wait_eoc_x(t, 2);
  if (zn_trans_read_text_x(t, 2, offer)) return true;
  *own = es_create(ZN_ERROR_PROTOCOL, "The server's offer is longer than %lu bytes.",
                   static_cast<unsigned long>(ZN_TRANS_TEXT_LIMIT));
  return false;
}

// Sends the pick, reads the status, waits for the server's EOT, ends.
void finish_pick_x(transact_t* t, const char* name, u64* own) {
  // The name gets no EOC of its own: the EOT that follows closes channel 1 along with the rest.
  tr_write_string_x(t, 1, name);
  tr_send_eot_x(t);
  *own = zn_trans_receive_error(t, 0, 1);
  tr_wait_eot_x(t);
  tr_end_x(t);
}

}  // namespace

u64 zn_trans_select_compression_client(transact_t* t, rope* offer, u32* method) {
  *method = COMPRESS_UNKNOWN;
  // Created outside the frame so that it is destroyed on each way out. The caller's `offer` is
  // filled only after finish_pick_x returns, so a raise leaves it as it was.
  rope* received = rope_create(nullptr);
  u64 es = zn_trans_client_frame(t, [&](u64* own) {
    tr_write_string_x(t, 0, "SelectCompression");
    if (!read_offer_x(t, received, own)) {
      tr_write_string_eoc_x(t, 1, "Bye");
      return;
    }
    // The client's order decides, not the server's: from "None,RLC,BZip2,FastGZip,GZip,LZJB" it
    // takes LZJB, the last entry offered.
    static const char* const kPreference[] = {"LZJB", "FastGZip", "GZip", "BZip2",
                                              "RLC",  "None",     "Null"};
    const char* pick = nullptr;
    for (const char* name : kPreference) {
      if (offered(received, name)) {
        pick = name;
        break;
      }
    }
    if (pick == nullptr) {
      tr_write_string_eoc_x(t, 1, "Bye");
      *own = es_create(ZN_ERROR_PROTOCOL,
                       "The server provided the following list of compression methods.\n\"%s\".\n"
                       "Unfortunately this client software does not know any of these methods.",
                       rope_cstr(received));
      return;
    }
    *method = compress_name_to_id(pick);
    finish_pick_x(t, pick, own);
    rope_set_rope(offer, received);
  });
  rope_destroy(received);
  return es;
}

// With `requested` 0 only "None" will do. Any other value tries its own version name and then
// ZNP4, but does not fall back to "None".
u64 zn_trans_select_difference_client(transact_t* t, rope* offer, u32* chosen, u32 requested) {
  rope* received = rope_create(nullptr);
  u64 es = zn_trans_client_frame(t, [&](u64* own) {
    tr_write_string_x(t, 0, "SelectDifference");
    if (!read_offer_x(t, received, own)) {
      tr_write_string_eoc_x(t, 1, "Bye");
      return;
    }
    const char* list = rope_cstr(received);
    u32 pick = 0;
    // Needed beside `pick` because 0 is itself a valid pick, namely "None".
    bool have = false;
    if (requested != 0) {
      const char* name = zn_znp_version_name(requested);
      if (name != nullptr && offered(received, name)) {
        pick = requested;
        have = true;
      } else if (offered(received, "ZNP4")) {
        pick = 4;
        have = true;
      } else {
        *own = es_create(ZN_ERROR_NOT_SUPPORTED,
                         "The server provided the following list of differencing protocols.\n"
                         "\"%s\".\nThe ZNP version 4 is not in this list and is required\nin order "
                         "to perform differencing.",
                         list);
      }
    } else if (offered(received, "None")) {
      have = true;
    } else {
      *own = es_create(ZN_ERROR_NOT_SUPPORTED,
                       "The server provided the following list of differencing protocols.\n"
                       "\"%s\".\nThe server did not provide the %s differencing protocol which\n"
                       "allows this transaction not to use differencing.",
                       list, "None");
    }
    // Leaves before *chosen is written, so the caller's value survives when nothing suitable was
    // offered.
    if (!have) {
      tr_write_string_eoc_x(t, 1, "Bye");
      return;
    }
    *chosen = pick;
    finish_pick_x(t, zn_znp_version_name(pick), own);
    rope_set_rope(offer, received);
  });
  rope_destroy(received);
  return es;
}
