// The two process queries the file layer needs from the process helpers:
// whether termination was requested, and whether a process exists. They
// forward to the process helpers; until those are part of the library
// they answer by themselves (no termination; kill(pid, 0)).
#ifndef HALVEX_DISK_HX_PROCESS_SEAM_H
#define HALVEX_DISK_HX_PROCESS_SEAM_H

#include "halvex/foundation/hx_types.h"

// 0, or the error stack of a requested termination.
u64 hx_disk_check_termination();
// True when a process with this id exists (also one we may not signal).
bool hx_disk_process_exists(u32 pid);

#endif
