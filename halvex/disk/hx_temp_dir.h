// The temporary directory of the process helpers: TEMP_DIR from the
// environment as directory text, or "/tmp/".
#ifndef HALVEX_DISK_HX_TEMP_DIR_H
#define HALVEX_DISK_HX_TEMP_DIR_H

#include "halvex/foundation/hx_types.h"

struct rope;

// Sets `out` to the directory text (ending with '/') of the environment
// variable "TEMP_DIR" when set: a value already ending with '/' is taken
// as it is, one without is converted (/var/tmp gives /var/tmp/); a value
// that is no absolute directory path asserts "Can't convert temp dir path
// \"%s\".\n". Unset: "/tmp/". Returns 0. Reads the environment: not to be
// called while another thread changes it.
u64 ms_get_temp_dir(rope* out);

#endif
