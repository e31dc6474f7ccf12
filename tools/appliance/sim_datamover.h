// vexa-sim's data-mover service: a stand-in for the appliance's data-mover
// service, on the project's own XCOMM listening side and the same message
// codec as the plug-in's data-mover client.
//
// It answers every data-mover command (config, open, close, read, write,
// delete, sync, check, set and get extended attribute) with exactly one
// reply carrying the request's command. Image files are real files under
// the root directory given at start. A file name from the wire is confined
// to that directory: an absolute name, an empty, "." or ".." component, a
// name over 254 characters or one that passes through or ends at a
// symbolic link is refused (status EINVAL, or ELOOP for a link), so nothing
// outside the root is ever opened, created or unlinked. Extended attributes
// are kept in memory. Reply statuses are errno numbers (34, ERANGE: a value
// does not fit the asked capacity).
//
// File handles belong to the connection that opened them: another
// connection's handle is EBADF, and a connection's files close when it
// does. A file with a second hard link is refused (EMLINK): the other name
// may lie outside the root. A read whose reply could not fit one transport
// message (16 MiB - 1 with its header) is refused with EMSGSIZE; a request
// too short to carry a command header closes its connection. Connections
// are bounded as vexa_sim.h describes for the message service.
//
// A file that stands for an image of the message service's image store
// (DmConfig::images) counts the bytes moved there; an image kept as extents
// (written through the block store) opens with its extents' size and is
// read from the block store's engine, holes as zeros, whatever its file
// holds, through a reader of the engine's (sim_engine.h) that the file
// keeps from its first read to its close (or its connection's, or the
// service's stop), so that a restore's windows read on from one another.
// Once the service has taken no request for a while (reader_idle_ms), its
// readers let go of what they keep.
//
// Faults can be injected per command for tests: a reply status, a reply of
// another payload size than its layout, or a reply with more data than the
// request asked for, or no reply at all; a write quota turns writes past it
// into ENOSPC.
//
// Threads: the service runs on its own thread between start() and stop();
// the public operations may be called from any thread.
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_DATAMOVER_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_DATAMOVER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace vexa {

class ImageStore;

struct DmConfig {
  std::string bind_host = "127.0.0.1";
  int port = 3095;             // 0: any free port
  std::string root;            // image files live below it (must exist)
  std::string tls_dir;         // "": plain connections only
  uint32_t pref_bsz = 262144;  // answered to DM_CMD_CONFIG
  uint32_t pref_compress = 1;
  uint32_t pref_dedup = 1;
  uint16_t pref_reserve_mb = 0;
  uint64_t max_file_bytes = 0;  // writes ending past it fail (ENOSPC); 0: none
  int max_connections = 16;
  int64_t idle_timeout_ms = 300000;  // silent connections close; 0: never
  // Once no request came for this long, the files' engine readers let go
  // of what they keep (a delete of a BLOB waits for a held stream); 0:
  // they keep it until their file closes.
  int64_t reader_idle_ms = 500;
  // The message service's images (sim_image_store.h): a file that names
  // one counts its bytes there, and one kept as extents is read from the
  // block store's engine and sized by its extents. NULL: plain files only.
  std::shared_ptr<ImageStore> images;
};

enum class DmFaultKind {
  kStatus,     // the reply carries status `value` (and no data)
  kReplySize,  // the reply's payload is cut or zero-padded to `value` bytes
  kExtra,      // read: `value` bytes more than asked; get-xattr: the whole
               // value whatever the capacity, with status 0
  kSilent,     // the request is taken and never answered nor carried out,
               // as by a stopped service; the connection stays open
};

struct DmFault {
  int cmd = -1;  // DM_CMD_*; -1: every command
  DmFaultKind kind = DmFaultKind::kStatus;
  int64_t value = 0;
  int count = -1;  // replies it applies to; -1: until cleared
};

struct DmStats {
  // Request frames the serving thread has taken from the transport,
  // whatever became of them: answered, swallowed by a kSilent fault, or
  // closing their connection for being too short to name a command.
  // wait_frames waits on it.
  uint64_t frames = 0;
  uint64_t requests = 0;  // frames that named a command on a live connection
  uint64_t reads = 0;
  uint64_t writes = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
  uint64_t refused_names = 0;
  uint64_t open_files = 0;  // on every connection together
  uint64_t faults_applied = 0;
};

class DmService {
 public:
  explicit DmService(DmConfig cfg);
  ~DmService();  // stops
  DmService(const DmService&) = delete;
  DmService& operator=(const DmService&) = delete;

  // Binds, listens and starts serving. 0, a negative transport code, or
  // -22 (EINVAL) when the root is not a directory.
  int start();
  // Stops serving, closes every connection and every open file. Idempotent.
  void stop();
  // The listening port (valid after start()).
  uint16_t port() const;

  void add_fault(const DmFault& f);
  void clear_faults();
  void set_max_file_bytes(uint64_t n);
  DmStats stats() const;
  // Waits until `n` request frames in all have been taken
  // (DmStats::frames), or `timeout_ms` has passed; true when they have.
  // Once its frame is taken, a request's reply or its connection's close
  // is only a matter of the next pass: a test waits here instead of
  // guessing how long a loaded machine needs to read a frame.
  bool wait_frames(uint64_t n, int timeout_ms) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The service as start/stop functions, for a main program: NULL with *err
// on failure.
DmService* dm_service_start(const DmConfig& cfg, int* err);
void dm_service_stop(DmService* s);

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_DATAMOVER_H_
