// vexa-sim's message service: a stand-in for the appliance's OST and MI
// message service, on the project's own XCOMM listening side and the same
// codecs as the plug-in.
//
// It answers every OST and MI message with a reply of the request's id and
// version from a state model kept in memory: the storage server, users and
// passwords, LSUs with capacity, images with their flags and extents, held
// tags, events, WORM properties and asynchronous operations. Messages it
// does not model answer with the status MI_STS_BASE + 16 (not supported) in
// the record's status field.
//
// Faults can be injected per message (or for every message): a record
// status, a header status, a delay, a dropped connection, a short or a
// malformed reply, a reply naming another message or of the wrong kind, an
// OST-MI status, an OST-MI type that is not a reply type, no reply at all,
// messages the client never asked for, a reply to another request slot.
//
// Threads: the service runs on its own thread between start() and stop();
// the public operations may be called from any thread (one lock guards the
// state and the fault table).
#ifndef KORVANE_TOOLS_APPLIANCE_VEXA_SIM_H_
#define KORVANE_TOOLS_APPLIANCE_VEXA_SIM_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/appliance/sim_blockstore.h"
#include "tools/appliance/sim_control.h"

namespace vexa {

class Catalog;
class ImageStore;

// Appliance statuses: kStsBase + k answers plug-in code 2060000 + k.
constexpr uint32_t kStsBase = 0x21E00000u;
constexpr uint32_t sts(int k) { return kStsBase + static_cast<uint32_t>(k); }
constexpr uint32_t kStsNotSupported = sts(16);

enum class FaultKind {
  kStatus,        // the record's status field carries `value`
  kHeaderStatus,  // the reply header carries `value`, no body follows
  kDelayMs,       // the reply leaves `value` milliseconds late
  kDrop,          // the connection is closed instead of answering
  kShort,         // a transport reply of `value` bytes (not an OST-MI reply)
  kMalformed,     // a right header followed by a body that cannot decode
  kWrongId,       // the reply header names message `value`
  kWrongKind,     // the reply header's kind is 0
  kMiStatus,      // the OST-MI header's status is `value`
  kMiType,        // the OST-MI header's type is `value`
  kWithhold,      // no reply at all; the connection stays open
  kUnsolicited,   // `value` messages the client never asked for go first
                  // (a request, an acknowledged and a one-way message in
                  // turn, each a well-formed OST-MI message), then the reply
  kSlotId,        // the transport reply names request slot rpc_id ^ `value`
                  // (1 when 0): a stray for the client
};

struct Fault {
  uint32_t msg = 0;  // 0: every message
  FaultKind kind = FaultKind::kStatus;
  int64_t value = 0;
  int count = -1;  // replies it applies to; -1: until cleared
  int skip = 0;    // matching messages answered normally before it applies
};

// Parses "MSG:KIND[=VALUE][xCOUNT]" (MSG a name such as OST_OPEN_SERVER, a
// number, or "*"; KIND status, hdr_status, delay, drop, short, malformed,
// wrong_id, wrong_kind, mi_status, mi_type, withhold, unsolicited, slot_id).
// False on a bad text.
bool parse_fault(const std::string& text, Fault* out);

// The words a yes/no key accepts (1, true, yes, on; 0, false, no, off);
// false for anything else, as for a bad number.
bool parse_bool(const std::string& t, bool* v);

// Image flags exchanged at image create and open (OST_IMG_FLAG_*).
constexpr uint32_t kImgHybrid = 0x1, kImgEncryption = 0x2, kImgAes128 = 0x4, kImgAes256 = 0x8,
                   kImgTlsAes256 = 0x20, kImgChargeback = 0x40, kImgDmEncryption = 0x80,
                   kImgDmFallback = 0x100, kImgAccelerator = 0x200, kImgModernMivo = 0x400,
                   kImgAdminAlerts = 0x800, kImgHybridAndAccel = 0x1000;

// Parses image flags: a number (0x.. for hexadecimal) or names joined by '|'
// or ',' (HYBRID, ENCRYPTION, ENCRYPTION_AES_128_BIT, ..., with or without
// the OST_IMG_FLAG_ prefix, any letter case). False on a bad text.
bool parse_image_flags(const std::string& text, uint32_t* out);

// Counters of the messages received, shared with the control port (which
// starts before the service). Safe from any thread.
struct MessageCounters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> request_bytes{0};  // XDR bytes of the requests decoded
};

struct LsuConfig {
  std::string name;
  uint64_t capacity = 1ull << 40;
  uint64_t used = 0;  // bytes reported used before any reservation
};

// LSU retention and replication partners (the lsu_worm and repl_partner
// keys). Each applies to the LSU it names; one the simulator does not have
// is ignored.
struct LsuWormConfig {
  std::string lsu;
  uint32_t flags = 0;
  int64_t min_interval = 0, max_interval = 0;
};
struct ReplPartnerConfig {
  std::string lsu;
  int32_t type = 1;  // 1 source, 2 target; any other is sent as given
  std::string server, partner_lsu;
};

struct Config {
  std::string bind_host = "127.0.0.1";
  int port = 10002;      // 0: any free port
  std::string tls_dir;   // "" : plain connections only
  int mi_version = 10;   // MI protocol version (high 16 bits)
  int ost_version = 12;  // OST version, 9..12 (low 16 bits)
  std::string server_name = "srv1";
  // Built in for tests; the vexa-sim program starts with none.
  std::map<std::string, std::string> users = {{"admin", "secret"}};
  bool require_auth = true;  // refuse server messages before login
  std::vector<LsuConfig> lsus = {{"lsu1", 1ull << 40}};
  // LSU retention and replication partners: every partner of an LSU is
  // listed, in the order given, whatever slot counts the client sends.
  std::vector<LsuWormConfig> lsu_worms;
  std::vector<ReplPartnerConfig> repl_partners;
  uint64_t server_config = 64ull << 20;  // BLOB length limit
  int dm_port = 3095;                    // reported at image create and open
  std::string dm_root;                   // data-mover files; "": no data mover
  uint32_t max_connections = 64;
  // A negotiated connection with nothing pending that stays silent this
  // long is closed; 0 keeps idle connections. When max_connections are
  // open, the oldest idle one makes way for a newcomer whatever this is.
  int64_t idle_timeout_ms = 300000;
  // OST_INTERFACES entries "address[:weight[:cost]]" (0 when left out);
  // default: the bind host.
  std::vector<std::string> interfaces;
  // The identifier OST_INTERFACES and OST_IDENTITY report; "" gives the
  // MD5 of server_name. Instances on several addresses of one appliance
  // share it; an instance with another one stands for a different machine.
  std::string server_id;
  // Further names OST_OPEN_SERVER accepts (a Targeted AIR target's
  // composed name, a second storage server).
  std::vector<std::string> extra_servers;
  // Addresses where the service's port takes no connection at all: a
  // listener with a full accept queue, so a connection attempt never
  // completes (an interface that does not answer).
  std::vector<std::string> silent;
  std::vector<Fault> faults;
  // The image flags granted at create and open (grant_image_flags): added
  // to and taken from what the request asks for.
  uint32_t grant_flags = 0;
  uint32_t refuse_flags = 0;
  // What the message service shares with the data mover (sim_image_store.h);
  // NULL: the service makes its own over dm_root.
  std::shared_ptr<ImageStore> image_store;
  // The image catalog on disk (sim_catalog.h; NULL: images live in memory
  // only). The service starts with the images and LSU figures it read and
  // writes every change before the reply that acknowledges it; the image
  // store is attached to it too.
  std::shared_ptr<Catalog> catalog;
  // The block-store service (sim_blockstore.h): the block_store and zn_
  // keys.
  BlockStoreConfig zn;
  // The control port (sim_control.h): control_port, control_port_file,
  // test_hooks.
  ControlConfig control;
  // Replication events: image records in each OST_GET_EVENT_PAYLOAD reply
  // (0: replies carry none, an appliance the plug-in must not wait on).
  int event_fragments_per_reply = 2;
  // Server properties and asynchronous operations (sim_servers.cpp,
  // sim_async_worm.cpp): the capability bits and switch values the server
  // properties report; how many waits find an asynchronous operation still
  // running (0x21E00005) before it ends; the appliance status an operation
  // then ends with (0: done).
  std::vector<uint32_t> capabilities;  // bit numbers, below 65 * 32
  int32_t switches[8] = {};
  uint32_t async_running_waits = 1;
  uint32_t async_fail = 0;
  // Optimised duplication: at most this many bytes copied per
  // OST_COPY_EXTENT (0: no limit), for partial copies.
  uint64_t copy_limit = 0;
  // Message counters the control port's "stats" shows (NULL: none kept
  // beyond Stats).
  std::shared_ptr<MessageCounters> counters;
};

// Replication events: one image of a duplication payload, as the test hook
// gives it.
struct EventImage {
  std::string basename;
  std::string date = "20260101";
  uint64_t size = 0;
};

// Replication events: an event of any kind the appliance may send, queued
// by a test (Service::queue_event). Requests find it by `server` exactly.
struct EventSpec {
  std::string server;           // queued under this storage-server name
  std::string reported_server;  // the name OST_GET_EVENT carries; "": `server`
  int body_kind = 0;            // 0 detached payload, 1 inline payload
  // Detached: the event's payload type (0 server information, 1 image
  // duplication) and word; the payload length ("0": the header and one
  // 12048-byte record per image).
  int payload_type = 1;
  int payload_word = 0;
  uint64_t payload_length = 0;
  // Payload replies: their payload type, the total they report (-1: the
  // image count), and how many replies carry no record before the first
  // that does.
  int reply_payload_type = 1;
  int64_t reported_total = -1;
  int empty_replies = 0;
  std::string payload_name = "replication";
  std::vector<EventImage> images;
  // Inline: the inline payload type (1..5) and, for type 1, its fields.
  int inline_type = 1;
  std::string inline_name;
  uint64_t inline_value = 0;
  int32_t inline_code = 0;
};

// The reply flags of an image create or open asking for `request`:
//   - the request's flags, with grant_flags added and refuse_flags taken away;
//   - without tls_dir, ENCRYPTION and DM_ENCRYPTION only where no data-mover
//     session takes them for its own: on a grant with HYBRID that is not a
//     read open (a read through a handle that created nothing goes over the
//     data mover and takes ENCRYPTION as "encrypt the data mover"), or when
//     grant_flags names them;
//   - ENCRYPTION with HYBRID and no encryption type gains
//     ENCRYPTION_AES_256_BIT (unless refused), so that the bridge has a method.
uint32_t grant_image_flags(const Config& cfg, uint32_t request, bool read_open);

// Reads "key = value" lines ('#' comments): bind, port, tls_dir, mi_version,
// ost_version, server, user (name:password, repeatable), users_file
// (load_users_file), require_auth,
// lsu (name[:capacity[:used]], repeatable; the first replaces the default),
// lsu_worm (LSU:FLAGS:MIN:MAX, repeatable), repl_partner
// (LSU:TYPE:SERVER:PARTNER_LSU, TYPE 1 or source, 2 or target, or another
// number; SERVER may hold ':', repeatable),
// server_config, dm_port, dm_root, max_connections, idle_timeout (seconds),
// grant_flags, refuse_flags (parse_image_flags),
// interface (repeatable,
// address[:weight[:cost]]), server_id, extra_server (repeatable), silent
// (repeatable), fault (repeatable), copy_limit, the block store's block_store and
// zn_ keys (sim_blockstore.h), and the control port's control_port,
// control_port_file and test_hooks (sim_control.h), capability (repeatable),
// switch (INDEX:VALUE), async_running_waits and async_fail. False with
// *error set on a bad line.
bool load_config_file(const std::string& path, Config* cfg, std::string* error);
// Adds the users of a file of "NAME:PASSWORD" lines (blank lines and lines
// starting with '#' skipped). A file that anyone but its owner may read or
// write, or that is not a regular file, is refused with *error set: it
// holds passwords. Only the first 32 bytes of a password count at login.
bool load_users_file(const std::string& path, Config* cfg, std::string* error);
// Applies one "key=value" setting as the file does. A number out of range
// or a yes/no word that is not one (require_auth takes yes/no, true/false,
// on/off, 1/0) is refused with *error set.
bool apply_setting(const std::string& key, const std::string& value, Config* cfg,
                   std::string* error);
// Every setting with its default and meaning, one entry per setting, as
// --help prints them ("  --KEY  default D" then the meaning).
std::string settings_help();

// Counters a test can read.
struct Stats {
  uint64_t requests = 0;
  uint64_t replies = 0;
  uint64_t faults_applied = 0;
  uint64_t bad_requests = 0;
  uint64_t user_agents = 0;
  uint64_t admin_alerts = 0;
  uint64_t unsolicited_sent = 0;  // messages of the kUnsolicited fault
  // OST and MI messages in the order they reached the service (the first
  // 1,024), faulty or not.
  std::vector<uint32_t> messages;
  // Every OST and MI request by message id, counted when it is read, before
  // any fault applies, and whether or not its connection is still there to
  // be answered (wait_requests waits on these).
  std::map<uint32_t, uint64_t> requests_by_message;
  // Requests read after their client had closed the connection: counted,
  // their fault taken, never answered.
  uint64_t requests_orphaned = 0;
  uint32_t last_request_bytes = 0;  // XDR bytes of the last request decoded
  uint64_t request_bytes = 0;       // XDR bytes of every request decoded
  uint32_t last_request_msg = 0;
  std::string last_user_agent;
  // OST_LSU_AUTOREP_REGISTER: how many, and the last one's five texts in
  // the order they came, joined by '|'.
  uint64_t autorep_registrations = 0;
  std::string last_autorep;
  uint64_t last_admin_alert_flags = 0;  // the last OST_ADMIN_ALERT's flags
};

// What the service holds, for tests: each goes back to its baseline once
// the clients that caused it have gone.
struct Resources {
  uint32_t connections = 0;    // open connections (the listener not counted)
  size_t conn_states = 0;      // per-connection state records
  uint32_t pending_slots = 0;  // replies waiting for their acknowledgement
  uint32_t queued_acks = 0;    // acknowledgements not yet written
};

class Service {
 public:
  explicit Service(Config cfg);
  ~Service();  // stops
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds, listens and starts serving. 0 or a negative transport code.
  int start();
  // Stops serving and closes every connection. Idempotent.
  void stop();
  // The listening port (valid after start()).
  uint16_t port() const;

  // A fault counts as applied (Stats::faults_applied) when the request it
  // matches is read, even if that request's client has gone by then.
  void add_fault(const Fault& f);
  void clear_faults();
  Stats stats() const;
  // Waits until `n` requests of message `msg` in all have been read
  // (Stats::requests_by_message), or `timeout_ms` has passed; true when
  // they have. A client that gave up on a reply may close before the
  // service reads its request: a test waits here before judging whether
  // that request's fault was met.
  bool wait_requests(uint32_t msg, uint64_t n, int timeout_ms) const;
  // Test seam: once a request of `msg` has been served, the serving thread
  // reads nothing more until release_reading() (or stop()); one hold per
  // call. It shows what a client does when the service is slow to read its
  // next request, without waiting for a time.
  void hold_reading_after(uint32_t msg);
  void release_reading();
  Resources resources() const;
  // The MI protocol version reported from now on.
  void set_mi_version(int v);
  // The data-mover port reported at image create and open from now on.
  void set_dm_port(int port);
  // The image store the service keeps its images' data in (for a data
  // mover to share, and for tests).
  std::shared_ptr<ImageStore> image_store() const;
  // Writes to the image catalog what only rode along so far (the data
  // mover's byte counts): stop() does, and the program again once the data
  // mover has stopped. True without a catalog; false with *error set.
  bool sync_catalog(std::string* error);
  // Replication events, test hook: queues `spec` behind the events already
  // queued and answers its sequence number.
  uint64_t queue_event(const EventSpec& spec);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_VEXA_SIM_H_
