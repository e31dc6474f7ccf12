// vexa-sim's control port: a small line protocol on a loopback address by
// which tests read what the simulator holds and, when the program was
// started with test hooks, change it behind the protocols' backs.
//
// A client sends request lines ("VERB ARG...\n", at most
// kControlMaxLine bytes; a '\r' before the newline is dropped) and gets one
// answer line for each, in order, on the same connection, until it
// closes. An answer that is an error starts with "error: "; an unknown
// verb, a missing argument and a test hook while hooks are off are errors,
// and the connection stays usable. A line longer than the limit is
// answered with an error and the connection closed.
//
// Requests are a table (add_request): the engine's are in
// add_engine_requests, the images' in add_image_requests; a later area
// adds its own verbs the same way.
//
//   stats        -> "engine=E stores=N blobs=N blocklets=N
//                    unique_bytes=N disk_bytes=N unclean_stops=N" (sums
//                    over every store of the block store's engine, E
//                    "memory" or "local"; unclean_stops the stops a
//                    pool's open found unclean, 0 in memory;
//                    "engine=none" and zeros without one; parsers read
//                    the leading fields in this order);
//                   with the images (add_image_requests) followed by
//                   " images=N image_bytes=N extents=N holds=N" and FIGURES,
//                   then " requests=N request_bytes=N" (the program)
//   image LSU BASENAME DATE
//                -> "size=N extents=N holds=N kept=extents|file" and
//                   FIGURES of one image, or an error
//   FIGURES      = " extent_records=N virtual_tx=N virtual_rx=N actual_tx=N
//                   actual_rx=N mivo_time_ms=N bytes_input=N
//                   unique_precompressed=N unique_compressed=N
//                   ingest_data_bytes=N ingest_unique_bytes=N
//                   ingest_synth_bytes=N data_extents=N synth_extents=N
//                   close_latency_ms=N dm_bytes_written=N dm_bytes_read=N":
//                   the sums of the extent records' figures (those a
//                   record's version does not carry count 0) and the
//                   bytes the data mover wrote and read, of one image or
//                   of every image the simulator holds
//   blob TAG     -> "references=N length=N flags=0xF" of the BLOB of TAG
//                   (hexadecimal) in the first store holding it (header
//                   flags ZN_BLOB_FLAG_*: 0x1 corrupt), or an error
//   corrupt TAG  -> test hook: marks the BLOB of TAG (hexadecimal, the
//                   stores' tag width) corrupt in every store holding it;
//                   "ok corrupt N" (N stores), or an error when none does
//   match flagged COUNT | match unchecked COUNT | match present
//                -> test hook: in every store, a ZNP4 match answers flagged
//                   or unchecked for the next COUNT blocklets it finds held
//                   (present: off); "ok match flagged COUNT", "ok match
//                   present"
//   lose COUNT   -> test hook: in every store, the next COUNT blocklets
//                   added by hash are reported not found, as if lost
//                   between match and store (0: off); "ok lose COUNT"
//   flip TAG     -> test hook: changes one byte of the BLOB of TAG
//                   (its own copy; tag and header kept) in every store
//                   holding it; "ok flip N", or an error when none does
//
// Thread safety: start and stop from one thread; requests are answered on
// the server's own thread, one connection's request at a time, so
// handlers must be safe against the simulator's other threads (the
// engine's counters and hook are).
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_CONTROL_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_CONTROL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa {

class ImageStore;
class SimEngine;
struct MessageCounters;

constexpr size_t kControlMaxLine = 1024;  // bytes of one request line, newline excluded

// The control port's keys of the simulator's configuration.
struct ControlConfig {
  bool enabled = false;     // control_port was given
  int port = 0;             // control_port; 0: any free port
  std::string port_file;    // control_port_file: the bound port is written there
  bool test_hooks = false;  // test_hooks: requests that change state are answered
};

// Applies control_port, control_port_file or test_hooks; false with
// *error set for a bad value or another key.
bool apply_control_setting(const std::string& key, const std::string& value, ControlConfig* c,
                           std::string* error);
// The control rows of --help, in settings_help()'s layout.
std::string control_settings_help();

// The address the control port listens on for a bind address: the bind
// address when it is a numeric loopback address (127.0.0.0/8), else
// 127.0.0.1, so that the port never listens beyond the machine.
std::string control_host(const std::string& bind_host);

class ControlServer {
 public:
  // The answer line (no newline) to a request's arguments (the words after
  // the verb).
  using Handler = std::function<std::string(const std::vector<std::string>& args)>;

  ControlServer();
  ~ControlServer();  // stops
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Adds (or replaces) a verb. A test hook is answered only while
  // set_test_hooks(true). REQUIRES: before start().
  void add_request(const std::string& verb, bool test_hook, Handler handler);
  // REQUIRES: before start().
  void set_test_hooks(bool on);

  // Listens on control_host(host):port (0: a free one) and serves on a
  // thread of its own. False with *error set.
  bool start(const std::string& host, int port, std::string* error);
  // Closes the listener and every connection and joins the thread.
  // Idempotent.
  void stop();
  // The listening port (after a successful start()).
  uint16_t port() const;

  // The answer to one request line (no newline), as a client gets it.
  std::string answer(const std::string& line) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Adds "stats", "blob" and the test hooks "corrupt", "flip", "match" and
// "lose" over `engine` (NULL: the block store runs without an engine, or not at all).
// The engine must outlive the server's serving.
void add_engine_requests(ControlServer* server, SimEngine* engine);
// Adds "image" and extends "stats" (replacing add_engine_requests' own,
// which must come first) with the images' totals of `images`.
// Optimised duplication: with `counters`, "stats" ends with
// " requests=N request_bytes=N", the messages the service decoded and their
// XDR bytes (what a copy costs on the wire).
void add_image_requests(ControlServer* server, SimEngine* engine,
                        std::shared_ptr<ImageStore> images,
                        std::shared_ptr<MessageCounters> counters = nullptr);

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_CONTROL_H_
