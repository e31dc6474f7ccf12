// The block-store bridge's process-wide part: setting the block-store API
// up and tearing it down, logging a failed API call, and turning API codes
// into appliance statuses.
//
// Every failed API call in the bridge is logged with log_mivo_error (the
// call's text, the code, the API's text for it and the API's message) and
// its message freed with mivo2_free_error_message.
#ifndef KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_H_
#define KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_H_

#include <cstdint>
#include <source_location>

#include "plugin/common/pgn_error.h"

// Appliance statuses the bridge answers (MI_STS_BASE + k maps to plug-in
// code 2060000 + k).
enum : uint32_t {
  MI_STS_EMALLOC = MI_STS_BASE + 2,
  MI_STS_EINIT = MI_STS_BASE + 10,
  MI_STS_EABORT = MI_STS_BASE + 14,
  MI_STS_EFNOTFOUND = MI_STS_BASE + 18,
  MI_STS_ECONNECT = MI_STS_BASE + 20,
  MI_STS_EPROTO = MI_STS_BASE + 21,
  MI_STS_EINTERNAL = MI_STS_BASE + 22,
  MI_STS_EAUTH = MI_STS_BASE + 29,
  MI_STS_ENOSPC = MI_STS_BASE + 31,
};

// mivo2_initialize(name); a failure is logged as "MIVO API initialization
// failed." and answered as its status.
pgn_error_t pgnmivo_api_initialize_gp(const char* name);
// mivo2_finalize; a failure is logged as "MIVO API finalization failed.".
pgn_error_t pgnmivo_api_finalize_gp();

// Logs at ERROR from `where`: "<text>: 0x<code> [<API text>]: <API
// message>", the text formatted into 1024 bytes.
void log_mivo_error(const std::source_location* where, uint32_t code, const char* api_message,
                    const char* format, ...) __attribute__((format(printf, 4, 5)));

// 0 for 0; the statuses of the codes the appliance tells apart; any other
// code MI_STS_EINTERNAL.
uint32_t mivo_error_to_pgn_error(uint32_t code);

#endif  // KORVANE_PLUGIN_BRIDGE_PGN_MIVO_API_H_
