// The data mover's two process-wide switches, set from the configuration at
// plug-in initialisation and read by the client and its files. Atomics:
// any thread may read them.
#ifndef KORVANE_PLUGIN_DATAMOVER_DM_SWITCHES_H_
#define KORVANE_PLUGIN_DATAMOVER_DM_SWITCHES_H_

#include <stdint.h>

// Digest checking of data read (COMP_DATA_CHECKSUMS): 0 (default) or 1.
void ost_set_digest_check(uint32_t on);
uint32_t ost_digest_check();

// The data mover's read-ahead in MiB (DMC_READ_AHEAD_SIZE_MB), default 16.
void ost_set_read_ahead_size(int32_t mib);
int32_t ost_read_ahead_size();

#endif  // KORVANE_PLUGIN_DATAMOVER_DM_SWITCHES_H_
