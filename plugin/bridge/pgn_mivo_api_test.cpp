// The bridge set-up tests against the multi-threaded objects.
#include "plugin/bridge/pgn_mivo_api_testing.h"
