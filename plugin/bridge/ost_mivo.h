// The record exchange between the image handle and the bridge's per-call
// record. The bridge wrappers themselves are declared where the image
// layer calls them (plugin/stspi/pgn_bridge_calls.h and pgn_workers.h).
#ifndef KORVANE_PLUGIN_BRIDGE_OST_MIVO_H_
#define KORVANE_PLUGIN_BRIDGE_OST_MIVO_H_

#include <cstdint>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/stspi/pgn_handles.h"

// Fills `ih` afresh from `image`: the appliance's image id, the MI client
// of the image's server connection, the name (cut at 1095 bytes), local
// flags, the four write/include counters, plugin_time, the twelve
// statistics, reserved_bytes, the server handle's admin_alert_count, the
// two caches, mivo_info, img_flags and transport.
void ostImageToMivoInfo(const pgn_image_t* image, image_handle_t* ih);
// Copies back what a bridge call may change: img_flags, the caches,
// mivo_info, reserved_bytes, plugin_time and the twelve statistics; the
// alerts raised since `alert_count_before` are added to the server
// handle's count (never a plain store, so images of one handle on other
// threads keep theirs).
void ostMivoInfoToImage(const image_handle_t* ih, uint32_t alert_count_before, pgn_image_t* image);

#endif  // KORVANE_PLUGIN_BRIDGE_OST_MIVO_H_
