// The block-store library's one process-wide start and stop, and the
// program-identity record that names the block store to Halvex.
//
// Start brings up the filter machinery (through the installed start/end
// pair of zn_filter_hooks.h, so this folder never includes filter/) and the
// process's pool registry (zn_zarnel_registry.h). The API's initialise
// installs the filter pairs, fills and applies the identity record, starts
// Halvex and then calls zn_library_initialise; its finalise calls
// zn_library_finalise. Neither is locked: the API serialises them.
#ifndef ZARNEL_BASE_ZN_LIBRARY_H
#define ZARNEL_BASE_ZN_LIBRARY_H

#include "halvex/foundation/hx_types.h"

struct hx_param;
struct zn_zarnel_registry;

inline constexpr u32 ZN_LIBRARY_VERSION = 0x000A0200;
inline constexpr u32 ZN_LIBRARY_RELEASE_DATE = 0xC6B60000;
inline constexpr const char* ZN_LIBRARY_REVISION = "58088";

// Starts the library. Asserts "zn_library_initialise: Zarnel library is
// already initialised." when it runs. Then starts the filter machinery and
// the registry:
//   - the registry fails (10009, its mutex): the filter machinery is ended
//     again and the registry's error returned (a filter error is dropped);
//   - the filter start fails with code 13 (success in disguise): the library
//     runs and the stack is returned for the caller to discard;
//   - the filter start fails otherwise: the registry is stopped and the
//     filter machinery ended before the error is returned, so the library is
//     not started and a later initialise starts afresh.
u64 zn_library_initialise();
// Asserts "zn_library_finalise: Zarnel library is not initialised.", then
// stops and clears the registry and ends the filter machinery.
void zn_library_finalise();
bool zn_library_is_initialised();
// The process registry (pools add and remove themselves at open and close).
zn_zarnel_registry* zn_library_registry();

// Fills the record with Halvex's defaults and then the block store's
// identity: log value 10, "0zarnel.vxf", program and log identifier
// "Zarnel", "server"/"Server", version 0x000A0200, revision "58088", release
// date 0xC6B60000, edition "Developer", line width 2000, separator '.',
// "0zarnel.bom". The texts are static.
void zn_param_fill(hx_param* record);
// Asserts "Bad version number." when the applied version word is invalid
// and "Bad date of release." when the applied release date is no date.
// True.
bool zn_param_check();

#endif
