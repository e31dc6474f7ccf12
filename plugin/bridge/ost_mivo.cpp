// The host-side wrappers of the bridge's process-wide calls: each answers
// the bridge's status as a plug-in code.
#include "plugin/bridge/pgn_mivo_api.h"
#include "plugin/common/pgn_error.h"
#include "plugin/stspi/pgn_workers.h"

int ostMivoApiInitialize(const char* caller) {
  return static_cast<int>(
      ostServerErrortoStsErr(static_cast<uint32_t>(pgnmivo_api_initialize_gp(caller))));
}

int ostMivoApiFinalize() {
  return static_cast<int>(ostServerErrortoStsErr(static_cast<uint32_t>(pgnmivo_api_finalize_gp())));
}
