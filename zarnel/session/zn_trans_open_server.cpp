/*
 * Answers Open, Close, End and Ping on the server side, each inside zn_trans_server_frame. Each
 * handler waits for the client's EOT, so that the request is complete, and then sends a status on
 * channels 0 and 1, followed for a successful Open by the settings. The store is reached only
 * through the open and close callbacks and their context. The result tells the caller how the
 * transaction went.
 */
#include "zarnel/session/zn_trans_open_server.h"

#include <cstdio>
#include <cstring>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

// Writes the form that the client's setting_x parses. The buffer has room to spare: the longest
// 64-bit value takes 20 characters and a NUL.
void decimal_x(transact_t* t, u16 ch, i64 value) {
  char text[32];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  tr_write_string_x(t, ch, text);
}

// Sends the status, logs and frees an error, sends EOT and ends.
void answer_x(transact_t* t, log_object* log, u64* es) {
  zn_trans_send_error_x(t, *es, 0, 1);
  if (*es) {
    // The stack is sent and logged before it is freed, and the slot is cleared so that the frame
    // is not left with a freed stack.
    zn_trans_log_error_stack(log, *es);
    es_free(*es);
    *es = 0;
  }
  tr_send_eot_x(t);
  tr_end_x(t);
}

}  // namespace

int zn_trans_open_server(transact_t* t, log_object* log, zn_trans_open_fn open, void* context) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    char word[ZN_TRANS_WORD_SIZE];
    // Any word other than "RecoverForeground", an empty one included, selects background recovery.
    zn_trans_read_word_x(t, 1, word);
    const u32 mode =
        std::strcmp(word, "RecoverForeground") == 0 ? ZN_RECOVER_FOREGROUND : ZN_RECOVER_BACKGROUND;
    // A callback that returns 0 must have set store.settings, which is read below without a null
    // test; root_directory may stay null.
    zn_trans_open_store store{nullptr, nullptr};
    *es = open(context, mode, &store);
    zn_trans_send_error_x(t, *es, 0, 1);
    if (*es) {
      zn_trans_log_error_stack(log, *es);
      es_free(*es);
      *es = 0;
    } else {
      const zn_settings* s = store.settings;
      decimal_x(t, 2, zn_settings_get_integer(s, ZN_SETTING_BlockletParser));
      decimal_x(t, 3, zn_settings_get_integer(s, ZN_SETTING_MinimumBlockletLength));
      decimal_x(t, 4, zn_settings_get_integer(s, ZN_SETTING_MeanBlockletLength));
      decimal_x(t, 5, zn_settings_get_integer(s, ZN_SETTING_MaximumBlockletLength));
      decimal_x(t, 6, zn_settings_get_integer(s, ZN_SETTING_HashFunction));
      decimal_x(t, 7, zn_settings_get_integer(s, ZN_SETTING_BLOBTag));
      decimal_x(t, 8, zn_settings_get_integer(s, ZN_SETTING_StoreBufferSize));
      decimal_x(t, 9, zn_settings_get_integer(s, ZN_SETTING_RetrieveBufferSize));
      if (store.root_directory && *store.root_directory)
        tr_write_string_x(t, 10, store.root_directory);
      decimal_x(t, 11, zn_settings_get_integer(s, ZN_SETTING_CompressionFunction));
      decimal_x(t, 12, static_cast<i64>(zn_settings_get_repository_id(s)));
      u8 set[8];
      u64 v = hx_compress_set_all_supported();
      // Fills from the last byte down, so the most significant byte goes first, as the client
      // expects: 0x0206 ends with set[6] = 2 and set[7] = 6.
      for (int i = 7; i >= 0; i--, v >>= 8) set[i] = static_cast<u8>(v);
      tr_write_x(t, 13, set, 8);
      char count[16];
      std::snprintf(count, sizeof count, "%u", zn_settings_count(s));
      tr_write_string_x(t, 14, count);
    }
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  });
}

int zn_trans_close_server(transact_t* t, log_object* log, zn_trans_close_fn close, void* context) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    *es = close(context);
    answer_x(t, log, es);
    return ZN_TRANS_DONE;
  });
}

int zn_trans_end_server(transact_t* t, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    answer_x(t, log, es);
    return ZN_TRANS_DONE;
  });
}

int zn_trans_ping_server(transact_t* t, log_object* log) {
  return zn_trans_server_frame(log, [&](u64* es) {
    tr_wait_eot_x(t);
    log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__, "Ping.");
    *es = zn_error_check_termination();
    // Must be worked out before answer_x, which sets *es to 0; afterwards a pending termination
    // would look like a plain ZN_TRANS_DONE.
    const int result = *es ? ZN_TRANS_DONE_STAY : ZN_TRANS_DONE;
    answer_x(t, log, es);
    return result;
  });
}
