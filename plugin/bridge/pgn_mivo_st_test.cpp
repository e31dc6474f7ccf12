// The bridge tests against the single-threaded objects.
#include "plugin/bridge/pgn_mivo_testing.h"
