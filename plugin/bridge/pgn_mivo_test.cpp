// The bridge tests against the multi-threaded objects.
#include "plugin/bridge/pgn_mivo_testing.h"
