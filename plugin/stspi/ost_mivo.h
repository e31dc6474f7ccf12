// The image layer's calls into the block-store bridge (plugin/bridge/), and
// the record exchange they rest on: the only code that reads both the image
// handle and the bridge's per-call record.
//
// Each per-image wrapper fills a fresh image_handle_t from the image, calls
// the bridge, copies back what the bridge may change, and answers the
// bridge's status as a plug-in code (0 or 2060xxx). The image layer calls
// them through pgn_bridge() (pgn_dm.h), whose table tests replace; the API's
// set-up and tear-down through pgn_init's seam.
//
// Threads: as the bridge (pgn_mivo.h): one image on one host thread at a
// time; the alert count goes back to the server handle as a delta, so
// images of one handle on other threads keep theirs. The one exception is
// ostMivoRead, which the read-ahead cache may run on its own thread while
// the host's thread reads from the cache: it copies back only what a read
// changes (CloseLatencyMS and the alert delta), and reads the rest.
#ifndef KORVANE_PLUGIN_STSPI_OST_MIVO_H_
#define KORVANE_PLUGIN_STSPI_OST_MIVO_H_

#include <cstdint>

#include "plugin/bridge/pgn_mivo.h"
#include "plugin/stspi/pgn_handles.h"

// The block-store API's process-wide set-up ("MIVO_OST" as caller) and
// tear-down.
int ostMivoApiInitialize(const char* caller);
int ostMivoApiFinalize();

// Creates the image's bridge state; `blob_size` is the server handle's
// `server_config`. REQUIRES: image->mivo_info NULL.
void ostMivoInitialize(pgn_image_t* image, uint64_t blob_size);
// Writes the state's timing lines, destroys it and clears mivo_info.
void ostMivoFinalize(pgn_image_t* image);
// Finishes the image's open BLOB; 0 and nothing sent when none is open.
int ostMivoFinishBlob(pgn_image_t* image);
int ostMivoConnect(pgn_image_t* image);
int ostMivoDisconnect(pgn_image_t* image);
int ostMivoRead(pgn_image_t* image, void* ignored, void* buf, uint64_t len, uint64_t offset,
                uint64_t* bytes_read);
int ostMivoWrite(pgn_image_t* image, const void* buf, uint64_t len, uint64_t offset,
                 uint64_t* written);
int ostMivoIncludeInImage(pgn_image_t* source, uint64_t source_offset, uint64_t len,
                          pgn_image_t* target, uint64_t target_offset, uint64_t* included);
// `ahead` rounds a short reservation up to the BLOB size (its low byte
// counts).
int ostMivoReserveLsu(pgn_image_t* image, uint64_t bytes, int ahead);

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

#endif  // KORVANE_PLUGIN_STSPI_OST_MIVO_H_
