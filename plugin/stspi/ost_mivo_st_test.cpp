// The image layer's bridge wrappers against the single-threaded objects.
#include "plugin/stspi/ost_mivo_testing.h"
