// The plug-in's records behind the handles it gives the host, and the
// getters of the host session record ("log handle") that log lines about
// them carry.
//
// The host sees these records only as opaque pointers (include/stspi.h).
// An image record carries no lock: the host must not use one image from two
// threads at once; different images may be used in parallel, also images of
// one server handle, whose shared words are therefore atomic and whose
// data-mover client is made under the handle's own mutex.
#ifndef KORVANE_PLUGIN_STSPI_PGN_HANDLES_H_
#define KORVANE_PLUGIN_STSPI_PGN_HANDLES_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "plugin/common/pgn_error.h"
#include "stspi.h"

struct ost_connection_t;    // the message connection of a server
struct dm_client_t;         // the data-mover session of a server
struct dmc_file_t;          // an image's file on the appliance's data mover
struct pgnmivo_info_t;      // an image's block-store state
struct write_cache_t;       // an image's write cache
struct read_ahead_cache_t;  // an image's read-ahead cache

// server_handle_t flags.
enum : uint32_t {
  SH_DM_INGEST = 0x10,       // an image has been created through the handle
  SH_OPTSYNTH = 0x100,       // an include in image has run through it
  SH_TARGETED_AIR = 0x1000,  // reaches a target server through a source
};

// One open storage server. Created zero-filled (all-zero atomics and mutex
// are valid starting states); freed only by the server module. Counts as an
// open handle from a successful open until a close the appliance confirms.
struct stsp_server {
  ost_connection_t* ssh_connection;         // message connection to `host`
  uint64_t log_handle;                      // host session record of the open
  char host[512];                           // appliance host of the session
  char server_name[512];                    // appliance's storage-server name
  std::atomic<int32_t> refcnt;              // open images and pending async ops
  std::atomic<uint32_t> flags;              // SH_*
  dm_client_t* dm_client;                   // data-mover session, NULL until needed;
                                            // set once, under dm_mutex
  sts_cred_t cred;                          // copy of the host's credential
  uint64_t server_config;                   // server configuration word
  char replication_address[512];            // address used for replication
  std::atomic<uint32_t> admin_alert_count;  // alerts sent through this handle
  pthread_mutex_t dm_mutex;                 // guards the making of dm_client
};
typedef stsp_server server_handle_t;

// One open image.
struct stsp_image {
  uint64_t server_image_id;  // appliance's handle of the image
  uint64_t log_handle;       // copied from the server handle
  server_handle_t* sh;       // not owned
  dmc_file_t* dm_file;       // NULL when closed
  char lsu_name[1024];
  char image_name[1061];
  uint32_t open_mode;  // 193 created, 1 write, 0 read
  uint64_t image_size;
  uint32_t local_flags;
  stsp_image* partner;  // copy-extent partner, not owned
  uint32_t partner_type;
  uint64_t copy_source_offset;
  uint64_t copy_target_offset;
  uint64_t copy_length;
  uint32_t copy_flags;
  double write_plugin_time;
  double synth_plugin_time;
  double read_plugin_time;
  double open_time;
  uint64_t bytes_written;
  uint64_t bytes_synthesized;
  uint64_t bytes_read;
  double plugin_time;
  uint64_t virtual_tx, virtual_rx, actual_tx, actual_rx;
  uint64_t bytes_input, unique_precompressed, unique_compressed;
  uint64_t IngestDataBytes;
  uint64_t IngestSynthBytes;
  uint64_t SynthExtents;
  uint64_t DataExtents;
  uint64_t CloseLatencyMS;
  int64_t last_dm_check;
  int64_t last_progress_log;
  uint32_t dm_error;
  uint64_t reserved_bytes;
  write_cache_t* write_cache;
  read_ahead_cache_t* read_cache;
  uint32_t include_partner_type;
  stsp_image* include_partner;  // not owned
  uint64_t include_source_offset;
  uint64_t include_target_offset;
  uint64_t include_length;
  uint32_t include_failed;
  pgnmivo_info_t* mivo_info;
  uint32_t img_flags;
  uint32_t transport;
};
typedef stsp_image pgn_image_t;

// An open list of a server's LSUs.
struct stsp_lsu_list {
  server_handle_t* sh;
  uint64_t list_id;  // appliance's list handle
};

// An open list of an LSU's images.
struct stsp_image_list {
  server_handle_t* sh;
  uint64_t list_handle;  // appliance's list handle
};

// A started asynchronous operation.
struct stsp_opid {
  server_handle_t* sh;
  char opid[256];  // appliance's operation identifier
};

// The host session record that log lines about a handle carry; NULL for a
// NULL argument.
void* pgn_sh_log_handle(const server_handle_t* sh);
void* pgn_image_log_handle(const pgn_image_t* ih);
void* pgn_image_list_log_handle(const stsp_image_list* list);
void* pgn_lsu_list_log_handle(const stsp_lsu_list* list);
void* pgn_lsu_log_handle(const stsp_lsu_t* lsu);

// 0 when `sh` and its message connection are both set; otherwise logs at
// ERROR under `hostSession` and answers 2060001.
pgn_error_t ostCheckServerHandle(void* hostSession, stsp_server* sh);

#endif  // KORVANE_PLUGIN_STSPI_PGN_HANDLES_H_
