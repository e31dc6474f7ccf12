// Replication events: the event channel the host polls, reading an event,
// fetching its payload (the images duplicated to this appliance) in
// fragments, deleting it, and adding a detached event of the host's own.
//
// Only pulled events with detached image-duplication payloads are served:
// push delivery, server-information events and inline payloads other than
// type 1 answer 2060016. Answers of the appliance that do not add up (wrong
// server, unknown types, fragment counts that disagree, an event id of 0)
// answer 2060022. No event to read answers 2060043 (logged at DEBUG).
//
// The workers (open, close, get, payload, delete) are declared with the
// others in pgn_workers.h; this header holds the channel record, the
// detached payload the ioctl passes, and the add worker.
//
// Thread safety: a channel has no lock; one host thread uses it at a time.
// The payload, delete and add workers use a server handle as every other
// worker does (its connection keeps each thread's reply apart).
#ifndef KORVANE_PLUGIN_STSPI_PGN_EVENTS_H_
#define KORVANE_PLUGIN_STSPI_PGN_EVENTS_H_

#include <cstdint>

#include "plugin/messages/ost_xdr.h"
#include "plugin/stspi/pgn_handles.h"
#include "stspi.h"

// An open event channel. It owns a server handle opened for it alone, so
// it counts twice among the open handles (its handle and itself) until
// pgn_close_evchannel releases both.
struct stsp_evc {
  server_handle_t* sh;  // owned
  char server[512];     // the storage-server name as the host gave it
  uint32_t flags;       // channel flags given at open
  uint32_t mode;        // always 0
  uint64_t evseqno;     // what the next OST_GET_EVENT asks from; only moves forward
};

// The detached payload the host hands to pgn_add_detached_event (through
// the ioctl): one image record per fragment, in message form.
struct pgn_detached_payload_t {
  const char* name;                // the payload's name
  uint64_t total;                  // fragments to send, 1 or more
  uint32_t count;                  // records in `records`; 0: not stated
  const ost_event_image* records;  // at least `total` of them
};
static_assert(sizeof(ost_event_image) == 160, "image records travel in 160-byte steps");

// Expected fragments of a payload buffer of `length` bytes: the whole image
// records that fit after the header. -1 for a buffer too short for one
// record (below 12568 bytes), which no fetch can fill.
int64_t pgn_event_fragments_for(uint64_t length);

// Adds a detached event of `payload_type` (only 1, image duplication, is
// served; 0 answers 2060016) on `sh`: one OST_ADD_DETACHED_EVENT with the
// first record, then one OST_ADD_DETACHED_EVENT_CONTD per further record,
// the last saying that nothing follows. `payload` is a
// pgn_detached_payload_t; NULL, a total of 0, a NULL record array, or a
// total above a stated record count answers 2060001 before any message.
// *event_id receives the new event's id as soon as the appliance gives it
// and keeps it when a later message fails. REQUIRES: sh and event_id not
// NULL.
int pgn_add_detached_event(server_handle_t* sh, sts_uint32_t payload_type, void* payload,
                           sts_uint64_t* event_id);

#endif  // KORVANE_PLUGIN_STSPI_PGN_EVENTS_H_
