/*
 * Sets the block-store API up and tears it down for the process, and turns its codes into
 * appliance statuses through one table. Set-up and tear-down share one failure path that logs the
 * call, frees the API's message and answers the mapped status, so callers see no API code and own
 * no message.
 */
#include "plugin/bridge/pgn_mivo_api.h"

#include <cstdarg>
#include <cstdio>

#include "plugin/common/pgn_log.h"
#include "zarnel/api/mivo2.h"

namespace {

struct status_row {
  mivo2_error_t code;
  uint32_t status;
};

// Several codes may share a status: both busy codes become MI_STS_ECONNECT and both full codes
// MI_STS_ENOSPC. A code without a row falls through to MI_STS_EINTERNAL, so a new code needs a row
// only if callers must tell it apart.
constexpr status_row kStatuses[] = {
    {MIVO2_SUCCESS, MI_STS_EOK},
    {MIVO2_ERROR_PASSWORD, MI_STS_EAUTH},
    {MIVO2_ERROR_BLOB_NOT_FOUND, MI_STS_EFNOTFOUND},
    {MIVO2_ERROR_OUT_OF_MEMORY, MI_STS_EMALLOC},
    {MIVO2_ERROR_NOT_INITIALIZED, MI_STS_EINIT},
    {MIVO2_ERROR_CANCELLED, MI_STS_EABORT},
    {MIVO2_ERROR_BUSY, MI_STS_ECONNECT},
    {MIVO2_ERROR_NETWORK_BUSY, MI_STS_ECONNECT},
    {MIVO2_ERROR_PROTOCOL, MI_STS_EPROTO},
    {MIVO2_ERROR_FULL, MI_STS_ENOSPC},
    {MIVO2_ERROR_FILE_DISK_FULL, MI_STS_ENOSPC},
};

// Logs a failed call and frees its message.
pgn_error_t failed(const std::source_location& where, mivo2_error_t rc, char* message,
                   const char* text) {
  log_mivo_error(&where, rc, message, "%s", text);
  if (message != nullptr) mivo2_free_error_message(message);
  return static_cast<pgn_error_t>(mivo_error_to_pgn_error(rc));
}

}  // namespace

uint32_t mivo_error_to_pgn_error(uint32_t code) {
  for (const status_row& row : kStatuses) {
    if (row.code == code) return row.status;
  }
  return MI_STS_EINTERNAL;
}

void log_mivo_error(const std::source_location* where, uint32_t code, const char* api_message,
                    const char* format, ...) {
  // Longer text is cut to 1023 characters and the terminator; the API's message is printed
  // separately and is not cut here.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogMessage(PGN_LOG_ERROR, where->file_name(), where->line(), LogGetCurrent(), nullptr,
             "%s: 0x%X [%s]: %s\n", text, code, mivo2_get_error_string(code),
             api_message != nullptr ? api_message : "(null)");
}

pgn_error_t pgnmivo_api_initialize_gp(const char* name) {
  char* message = nullptr;
  const mivo2_error_t rc = mivo2_initialize(name, &message);
  if (rc != MIVO2_SUCCESS) {
    return failed(std::source_location::current(), rc, message, "MIVO API initialization failed.");
  }
  // A message can come with success too and is freed here as well.
  if (message != nullptr) mivo2_free_error_message(message);
  return 0;
}

pgn_error_t pgnmivo_api_finalize_gp() {
  char* message = nullptr;
  const mivo2_error_t rc = mivo2_finalize(&message);
  if (rc != MIVO2_SUCCESS) {
    return failed(std::source_location::current(), rc, message, "MIVO API finalization failed.");
  }
  if (message != nullptr) mivo2_free_error_message(message);
  return 0;
}
