/*
 * Resolves the host session record that log lines carry, turning a NULL record or a NULL server
 * handle inside it into NULL, and checks that a server handle can send messages.
 */
#include "plugin/stspi/pgn_handles.h"

#include "plugin/common/pgn_log.h"

void* pgn_sh_log_handle(const server_handle_t* sh) {
  return sh == nullptr ? nullptr : reinterpret_cast<void*>(sh->log_handle);
}

// Uses the image's own copy, so pgn_close_image can still log under the right session when it
// finds the image without a server handle.
void* pgn_image_log_handle(const pgn_image_t* ih) {
  return ih == nullptr ? nullptr : reinterpret_cast<void*>(ih->log_handle);
}

void* pgn_image_list_log_handle(const stsp_image_list* list) {
  return list == nullptr ? nullptr : pgn_sh_log_handle(list->sh);
}

void* pgn_lsu_list_log_handle(const stsp_lsu_list* list) {
  return list == nullptr ? nullptr : pgn_sh_log_handle(list->sh);
}

void* pgn_lsu_log_handle(const stsp_lsu_t* lsu) {
  return lsu == nullptr ? nullptr : pgn_sh_log_handle(lsu->sl_server_handle);
}

pgn_error_t ostCheckServerHandle(void* hostSession, stsp_server* sh) {
  if (sh == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, hostSession, "Server handle is Null\n");
    return PGN_EINVAL;
  }
  if (sh->ssh_connection == nullptr) {
    PGN_LOG(PGN_LOG_ERROR, hostSession, "Server Handle has no Connection object\n");
    return PGN_EINVAL;
  }
  return 0;
}
