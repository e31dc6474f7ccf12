/*
 * Runs the server's side of the two negotiations: it sends a list on channel 2, reads one word
 * from channel 1 and checks it. Both entry points share the same three steps, offer_and_read_x
 * followed by either refuse_x or accept_x, whose return value becomes the dispatcher result. The
 * stored pick is meaningful only when that result is ZN_TRANS_DONE.
 */
#include "zarnel/session/zn_trans_selection_server.h"

#include <cstring>

#include "halvex/datapath/hx_compress.h"
#include "halvex/disk/hx_log.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/client/zn_znp.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_selection.h"

namespace {

// Offers `list` on channel 2 and reads the pick after channel 1's EOC.
void offer_and_read_x(transact_t* t, const char* list, char* word) {
  tr_write_string_eoc_x(t, 2, list);
  tr_wait_eoc_x(t, 1);
  zn_trans_read_word_x(t, 1, word);
}

// Writes nothing on channels 0 and 1, so a client waiting for its status finds none. The
// transaction is not ended here, as the result asks for the connection to be closed.
int refuse_x(transact_t* t, log_object* log, const char* line) {
  log_printf(log, LOG_SEVERE, __FILE__, __func__, __LINE__, "%s", line);
  tr_send_eot_x(t);
  return ZN_TRANS_CLOSE;
}

int accept_x(transact_t* t) {
  // An error of 0 is the success status. It has to go out before the EOT, after which this side
  // sends nothing more.
  zn_trans_send_error_x(t, 0, 0, 1);
  tr_send_eot_x(t);
  tr_wait_eot_x(t);
  tr_end_x(t);
  return ZN_TRANS_DONE;
}

}  // namespace

int zn_trans_select_compression_server(transact_t* t, log_object* log, const char* setting,
                                       u32* method) {
  return zn_trans_server_frame(log, [&](u64*) {
    const bool any = std::strcmp(setting, "*") == 0;
    char word[ZN_TRANS_WORD_SIZE];
    offer_and_read_x(t, any ? ZN_TRANS_COMPRESSION_OFFER : setting, word);
    if (std::strcmp(word, "Bye") == 0)
      return refuse_x(t, log, "The client rejected all available compression methods.");
    *method = compress_name_to_id(word);
    // The lookup ignores case, so "gzip" passes under "*".
    if (*method == COMPRESS_UNKNOWN)
      return refuse_x(t, log, "The client selected an unknown compression method.");
    // With a fixed setting the spelling must match exactly. For "BZip2" a pick of "GZip" is a
    // known method but is refused here, after *method was already written.
    if (!any && std::strcmp(word, setting) != 0)
      return refuse_x(t, log, "The client selected a compression method not offered to it.");
    log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
               "The client selected the \"%s\" network link compression method.", word);
    return accept_x(t);
  });
}

int zn_trans_select_difference_server(transact_t* t, log_object* log, const char* offered,
                                      u32* protocol) {
  return zn_trans_server_frame(log, [&](u64*) {
    char word[ZN_TRANS_WORD_SIZE];
    offer_and_read_x(t, offered, word);
    if (std::strcmp(word, "Bye") == 0)
      return refuse_x(t, log, "The client rejected all available differencing protocols.");
    if (!zn_znp_version_parse(word, protocol))
      return refuse_x(t, log, "The client selected an unknown differencing protocol.");
    log_printf(log, LOG_DEBUG, __FILE__, __func__, __LINE__,
               "The client selected the \"%s\" differencing protocol.", word);
    return accept_x(t);
  });
}
