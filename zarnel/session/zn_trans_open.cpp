/*
 * Runs the client side of four transactions, each as a lambda in zn_trans_client_frame whose error
 * slot becomes the return value. Open is the long one: after a good status it reads the settings
 * from their channels in a fixed order and stops at the first bad one, then reads the count, root
 * directory and compression set, and last verifies the stored settings. A value that a field check
 * refuses is not stored, while a value that fails the final verification is already in the
 * settings object.
 */
#include "zarnel/session/zn_trans_open.h"

#include <cstring>

#include "halvex/datapath/hx_blocklet_parser.h"
#include "halvex/datapath/hx_compress.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_string.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"
#include "zarnel/settings/zn_settings_verify.h"

namespace {

// Added behind the specific error in verify_received only; a field refused while it is read
// carries just its own message.
const char kNotValid[] = "The server sent settings that are not valid.";

// Waits for the channel's EOC and reads its word.
void field_x(transact_t* t, u16 ch, char* word) {
  // Open has already waited for the server's EOT, so this also returns for a channel the server
  // never wrote, whose word then reads as empty.
  tr_wait_eoc_x(t, ch);
  zn_trans_read_word_x(t, ch, word);
}

// The parser returns null on success and a reason otherwise; the reason is dropped, as callers
// report their own message.
bool decimal(const char* word, i64* value) { return hx_string_to_i64(word, value) == nullptr; }

u64 bad(const char* message) { return es_create(ZN_ERROR_BAD_SETTINGS, "%s", message); }

// Reads the signed decimal of one setting; `known` decides whether the
// value may be stored.
template <class Known>
u64 setting_x(transact_t* t, u16 ch, zn_settings* settings, u32 id, const char* message,
              Known known) {
  char word[ZN_TRANS_WORD_SIZE];
  field_x(t, ch, word);
  i64 value = 0;
  // Parsing is tested first, so known() only ever sees a real number.
  if (!decimal(word, &value) || !known(value)) return bad(message);
  zn_settings_set_integer(settings, id, value);
  return 0;
}

// For the blocklet lengths and buffer sizes, whose ranges are judged later by verify_received.
bool any(i64) { return true; }

// What the parser, the staging buffers and the BLOB parser will be sized
// by: the rules of the settings table, and at most 1 GiB per buffer.
u64 verify_received(const zn_settings* settings) {
  // CompressionFunction is not listed because its value is checked in full while it is read.
  static const u32 kRuled[] = {ZN_SETTING_BlockletParser,     ZN_SETTING_MinimumBlockletLength,
                               ZN_SETTING_MeanBlockletLength, ZN_SETTING_MaximumBlockletLength,
                               ZN_SETTING_HashFunction,       ZN_SETTING_BLOBTag,
                               ZN_SETTING_RetrieveBufferSize, ZN_SETTING_StoreBufferSize};
  for (u32 id : kRuled) {
    u64 es = zn_settings_verify(settings, id);
    if (es) {
      es_add(es, "%s", kNotValid);
      return es;
    }
  }
  static const u32 kBuffers[] = {ZN_SETTING_RetrieveBufferSize, ZN_SETTING_StoreBufferSize};
  for (u32 id : kBuffers) {
    const i64 v = zn_settings_get_integer(settings, id);
    // The limit itself passes: 1073741824 bytes are accepted, 1073741825 are refused.
    if (v > ZN_TRANS_BUFFER_SIZE_LIMIT) {
      u64 es =
          es_create(ZN_ERROR_BAD_SETTINGS,
                    "The server asked for a %s of %ld bytes; this client allows at most %ld.",
                    id == ZN_SETTING_StoreBufferSize ? "StoreBufferSize" : "RetrieveBufferSize",
                    static_cast<long>(v), static_cast<long>(ZN_TRANS_BUFFER_SIZE_LIMIT));
      es_add(es, "%s", kNotValid);
      return es;
    }
  }
  return 0;
}

u64 simple_client(transact_t* t, const char* name) {
  return zn_trans_client_frame(t, [&](u64* own) {
    // The order matters: the server waits for the client's EOT before it answers, so waiting for
    // the reply before sending EOT would leave both sides waiting.
    tr_write_string_eoc_x(t, 0, name);
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *own = zn_trans_receive_error(t, 0, 1);
    tr_end_x(t);
  });
}

}  // namespace

const char* zn_trans_recovery_word(u32 mode) {
  return mode == ZN_RECOVER_FOREGROUND ? "RecoverForeground" : "RecoverBackground";
}

u64 zn_trans_open_client(transact_t* t, u32 recovery_mode, zn_settings* settings,
                         u32* settings_count, u64* compression_set, rope* root_directory) {
  zn_settings_check(settings);
  return zn_trans_client_frame(t, [&](u64* own) {
    tr_write_string_eoc_x(t, 0, "Open");
    tr_write_string_eoc_x(t, 1, zn_trans_recovery_word(recovery_mode));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    *own = zn_trans_receive_error(t, 0, 1);
    // On an error the server writes no settings. Reading on would replace its status with a
    // complaint about an empty parser word. The three output arguments are untouched on this
    // return.
    if (*own) {
      tr_end_x(t);
      return;
    }
    // An alias of the frame's slot: what is assigned to es is what the call returns. Each setting
    // below is read only while it is 0.
    u64& es = *own;
    es = setting_x(t, 2, settings, ZN_SETTING_BlockletParser,
                   "The server sent an unknown Zarnel blocklet parser.", [](i64 v) {
                     // The range is tested before the cast, otherwise 4294967297 would be cut to 1
                     // and looked up as parser 1.
                     return v >= 0 && v <= 0xFFFF &&
                            blocklet_parser_find_by_id(static_cast<u32>(v)) != nullptr;
                   });
    if (!es)
      es = setting_x(t, 3, settings, ZN_SETTING_MinimumBlockletLength,
                     "Could not parse minimum blocklet length sent from server.", any);
    if (!es)
      es = setting_x(t, 4, settings, ZN_SETTING_MeanBlockletLength,
                     "Could not parse mean blocklet length sent from server.", any);
    if (!es)
      es = setting_x(t, 5, settings, ZN_SETTING_MaximumBlockletLength,
                     "Could not parse maximum blocklet length sent from server.", any);
    if (!es)
      es = setting_x(t, 6, settings, ZN_SETTING_HashFunction,
                     "The server sent an unknown Zarnel hash function.", [](i64 v) {
                       return zn_settings_map_hash_function(v) != ZN_HASH_FUNCTION_NONE;
                     });
    if (!es)
      es = setting_x(t, 7, settings, ZN_SETTING_BLOBTag,
                     "The server sent an unknown BLOB tag algorithm.",
                     [](i64 v) { return v >= 0 && v <= 2; });
    // Channel 9 is read before channel 8, so if both are bad the retrieve size is the one
    // reported.
    if (!es)
      es = setting_x(t, 9, settings, ZN_SETTING_RetrieveBufferSize,
                     "Could not parse retrieve buffer size sent from server.", any);
    if (!es)
      es = setting_x(t, 8, settings, ZN_SETTING_StoreBufferSize,
                     "Could not parse store buffer size sent from server.", any);
    char word[ZN_TRANS_WORD_SIZE];
    if (!es) {
      field_x(t, 11, word);
      i64 v = 0;
      // An empty word is accepted and stored as 0. A number must lie in 0 to 11 and also have a
      // description here, so "12" fails before the lookup.
      if (*word == '\0') {
        zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, 0);
      } else if (decimal(word, &v) && v >= 0 && v <= 11 &&
                 compress_get_description(static_cast<u32>(v)) != nullptr) {
        zn_settings_set_integer(settings, ZN_SETTING_CompressionFunction, v);
      } else {
        es = bad("Could not parse compression algorithm sent from server.");
      }
    }
    if (!es) {
      field_x(t, 12, word);
      i64 v = 0;
      // An empty word is no error: v keeps its 0 and the repository ID becomes 0.
      if (*word != '\0' && !decimal(word, &v)) {
        es = bad("Could not parse repository ID sent from server.");
      } else {
        // The ID is unsigned but travels as a signed decimal. The cast undoes this: an ID with all
        // 64 bits set arrives as "-1" and is restored.
        zn_settings_set_repository_id(settings, static_cast<u64>(v));
      }
    }
    if (es) {
      tr_end_x(t);
      return;
    }
    field_x(t, 14, word);
    *settings_count = ZN_TRANS_SETTINGS_COUNT_UNKNOWN;
    // The count stays at the unknown marker both when none was sent and when the word cannot be
    // parsed; only the second case is an error.
    if (*word != '\0') {
      u32 n = 0;
      const char* why = hx_string_to_u32(word, &n);
      if (why != nullptr) {
        es =
            es_create(ZN_ERROR_NETWORK, "Could not parse settings count sent from server: %s", why);
      } else {
        *settings_count = n;
      }
    }
    tr_wait_eoc_x(t, 10);
    // The text is read even if the count was bad; the test of es keeps that first error from being
    // overwritten and its stack lost.
    if (!zn_trans_read_text_x(t, 10, root_directory) && !es)
      es = es_create(ZN_ERROR_PROTOCOL, "The root directory sent is longer than %lu bytes.",
                     static_cast<unsigned long>(ZN_TRANS_TEXT_LIMIT));
    tr_wait_eoc_x(t, 13);
    u8 set[8];
    const u64 n = tr_bytes_available(t, 13);
    // Only exactly eight bytes count as a set, most significant first: six zero bytes, then 2 and
    // 6, give 0x0206. For another length the set is derived from the compression function stored
    // above.
    if (n == 8 && tr_read(t, 13, set, 8) == 8) {
      u64 v = 0;
      for (u8 b : set) v = (v << 8) | b;
      *compression_set = v;
    } else {
      const i64 f = zn_settings_get_integer(settings, ZN_SETTING_CompressionFunction);
      // A set has bits for ids 1 to 10 only; another id gives the empty set.
      *compression_set = f >= 1 && f <= 10 ? hx_compress_set_add(0, static_cast<u32>(f)) : 0;
    }
    // Runs after the outputs are filled, so a caller can get an error here and still find the
    // count, root directory and set written.
    if (!es) es = verify_received(settings);
    tr_end_x(t);
  });
}

u64 zn_trans_close_client(transact_t* t) { return simple_client(t, "Close"); }

// Has its own body because simple_client would end the transaction.
u64 zn_trans_end_client(transact_t* t) {
  return zn_trans_client_frame(t, [&](u64* own) {
    tr_write_string_eoc_x(t, 0, "End");
    tr_send_eot_x(t);
    *own = zn_trans_receive_error(t, 0, 1);
    tr_wait_eot_x(t);
  });
}

u64 zn_trans_ping_client(transact_t* t) { return simple_client(t, "Ping"); }
