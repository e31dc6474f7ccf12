// vexa-sim's message service, inside: the state model, the request being
// answered (Call) and the handler tables. Private to tools/appliance/; the
// service's interface is vexa_sim.h.
//
// Each area of the message set has its own file and its own table of
// handlers (sim_servers.cpp, sim_lsus.cpp, sim_images.cpp, sim_events.cpp,
// sim_async_worm.cpp); the dispatch in vexa_sim.cpp looks a message up in
// their union. A handler runs with Service::Impl::mu held, answers through
// Call::ok or Call::fail, and leaves the reply unencoded only for a message
// that has no reply body. A new area (the block-store service to come) adds
// its file and its table to all_handler_tables(). An image's data (extents,
// holds, size, figures) is in the image store (sim_image_store.h), shared
// with the data mover; it locks itself, and a handler calls it with mu
// held (never the other way round).
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_SERVICE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_SERVICE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/sim_conn_guard.h"
#include "tools/appliance/sim_extents.h"
#include "tools/appliance/sim_image_store.h"
#include "tools/appliance/vexa_sim.h"

namespace vexa {
namespace sim {

// Plug-in codes the statuses stand for (status = kStsBase + k).
inline constexpr uint32_t kEinval = sts(1), kEexist = sts(6), kEbusy = sts(5), kEnoent = sts(13),
                          kEproto = sts(21), kEinternal = sts(22), kEauth = sts(29),
                          kEnospc = sts(31), kEnxio = sts(38), kEnoevent = sts(43);

using Clock = std::chrono::steady_clock;

struct Image {
  uint64_t id = 0;
  std::string lsu, basename, date, text32, text1024, text16;
  uint32_t word = 0, flags = 0;
  uint64_t reserved = 0;
  int open_count = 0;
  bool complete = false;
  // Its extents, holds, size and figures are in the image store, by id.
  int64_t worm_flags = 0, worm_interval = 0;
};

// An asynchronous operation: what its last wait reports, how many more
// waits find it running, whether a cancel ended it.
struct AsyncOp {
  uint64_t bytes = 0;
  uint32_t running_waits = 0;
  uint32_t fail = 0;  // appliance status it ends with; 0: done
  bool cancelled = false;
};

struct Lsu {
  std::string name;
  uint64_t capacity = 0, used = 0;
  std::string label;
  uint32_t worm_flags = 0;
  int64_t worm_min = 0, worm_max = 0;
  std::vector<ReplPartnerConfig> partners;  // in the order configured
};

// Replication events: a detached event added by a client, or any event a
// test queued (EventSpec).
struct Event {
  uint64_t id = 0, seqno = 0;
  EventSpec spec;
  int32_t total = 0;                // fragments announced at add
  std::vector<std::string> images;  // each image record in its wire form
  bool complete = true;             // offered only once its last fragment came
  int empty_left = 0;               // payload replies still to carry no record
};

// Per connection, keyed by its socket slot and generation.
struct Conn {
  unsigned char challenge[OST_AUTH_ATTR_SIZE] = {};
  bool have_challenge = false;
  bool authed = false;
  bool opened = false;
  std::map<uint32_t, std::string> last_error;  // for OST_GET_STATUS_INFO
};

inline std::string text_of(const char* p) { return p != nullptr ? p : ""; }

}  // namespace sim

struct Service::Impl {
  Config cfg;
  std::shared_ptr<ImageStore> store;             // shared with the data mover; locks itself
  std::shared_ptr<Catalog> catalog;              // NULL: nothing kept on disk
  mutable std::mutex mu;                         // state, faults, stats
  mutable std::condition_variable request_read;  // a request was counted (mu)
  std::vector<Fault> faults;
  Stats stats;
  // hold_reading_after: the message that arms the hold (0: none), and
  // whether the serving thread is to wait before its next read (mu).
  uint32_t hold_after = 0;
  bool hold_now = false;
  std::condition_variable hold_released;  // (mu)
  std::map<std::string, sim::Lsu> lsus;
  std::map<uint64_t, sim::Image> images;
  std::map<uint64_t, std::vector<std::string>> lsu_lists;  // handle -> names
  std::map<uint64_t, std::vector<uint64_t>> image_lists;   // handle -> ids
  // LSU replication partner lists: handle -> the partners still to send.
  std::map<uint64_t, std::deque<ReplPartnerConfig>> repl_lists;
  std::map<std::string, sim::AsyncOp> async_ops;  // by opid
  std::vector<sim::Event> events;
  std::map<std::pair<const void*, uint32_t>, sim::Conn> conns;
  uint64_t next_id = 1;
  std::mt19937_64 rng{0x5eed};

  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  bool up = false;
  std::vector<int> silent_fds;  // listeners and their queue fillers
  std::thread thread;
  std::atomic<bool> stopping{false};
  struct Deferred {
    sim::Clock::time_point due;
    xcomm_msg_t* msg;
  };
  std::vector<Deferred> deferred;  // serving thread only
  sim::ConnGuard guard;            // serving thread only
  // Connections closed since the loop's last turn (serving thread only).
  std::vector<std::pair<const void*, uint32_t>> closed;

  // Silent listeners of cfg.silent on the service's port. 0 or -errno.
  int start_silent(const std::string& address);
  void close_silent();

  explicit Impl(Config c);

  // ---- The image catalog on disk (sim_service_catalog.cpp); each a no-op
  // without one. Called with mu held.
  // Takes the images, LSU figures and next id the catalog read.
  void restore_from_catalog();
  // Records a change, written before the reply (commit_catalog).
  void note_image(const sim::Image& im);
  void note_lsu(const sim::Lsu& l);
  void note_deleted(uint64_t id);
  // Writes what is pending (`everything`: ride-along records too); false
  // with *error set.
  bool commit_catalog(bool everything, std::string* error);

  // ---- Serving.
  void run();
  void serve(xcomm_msg_t* m);
  // Counts a request read (mu held) and takes its fault, if any.
  bool count_request(uint32_t msg, Fault* fault);
  // Blocks while hold_reading_after holds the serving thread.
  void wait_while_held();
  // `slot_xor` alters the reply's request slot (rpc_id) after it was set.
  void send_raw(xcomm_msg_t* request, xcomm_msg_t* reply, int64_t delay_ms, uint16_t slot_xor = 0);
  void send_mi(xcomm_msg_t* request, uint8_t type, int16_t status, const unsigned char* payload,
               int64_t delay_ms, uint16_t slot_xor = 0);
  // `n` messages on the request's connection that answer nothing.
  void send_unsolicited(xcomm_msg_t* request, int64_t n);
  void drop(xcomm_msg_t* request);
  bool take_fault(uint32_t msg, Fault* out);
  void flush_deferred(bool all);
  static void on_close(xcomm_endp_t* endp, xcomm_fd_t* fd, int code);
  void forget_closed();  // drops the closed connections' state
};

namespace sim {

// One request being answered: the decoded request, the reply encoder and
// the strings that the reply's records point to.
struct Call {
  Service::Impl* sim;
  Conn* conn;
  uint32_t msg;
  const OstMsgHandler* row;
  void* req;
  XDR* out;
  std::deque<std::string> arena;
  bool answered = false;
  bool encoded = true;

  char* keep(std::string s) {
    arena.push_back(std::move(s));
    return arena.back().data();
  }
  template <class T>
  T* request() {
    return static_cast<T*>(req);
  }
  // Encodes `rep` with the message's reply routine.
  template <class T>
  void ok(T* rep) {
    answered = true;
    if (row->reply_xdr != nullptr) encoded = row->reply_xdr(out, rep) != 0;
  }
  // A body of zeros with `status` in the record's status field: every reply
  // record decodes from it (empty texts, zero numbers, first union arms).
  void fail(uint32_t status);
  // The common success reply of the messages that answer a status alone.
  void ok_status() {
    ost_status_reply r = {0};
    ok(&r);
  }
};

using Handler = void (*)(Call&);
struct HandlerEntry {
  uint32_t msg;
  Handler fn;
};
using HandlerTable = std::vector<HandlerEntry>;

// The areas' tables (each in its own file).
const HandlerTable& server_handlers();      // sim_servers.cpp
const HandlerTable& lsu_handlers();         // sim_lsus.cpp
const HandlerTable& image_handlers();       // sim_images.cpp
const HandlerTable& event_handlers();       // sim_events.cpp
const HandlerTable& async_worm_handlers();  // sim_async_worm.cpp
// Optimised duplication.
const HandlerTable& copy_extent_handlers();  // sim_copy_extent.cpp

// Answers the call: the login gate, then the message's handler, else "not
// supported". (vexa_sim.cpp)
void dispatch(Call& c);

// ---- Images, shared with the asynchronous copy (sim_images.cpp).
Image* find_image(Service::Impl* s, uint64_t id);
Image* find_image(Service::Impl* s, const char* lsu, const ost_image_def& d);
// The image-creating messages share this; returns the new image or sets
// *status.
Image* create_image(Call& c, const char* lsu_name, const ost_image_def& d, uint32_t* status);

}  // namespace sim
}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_SERVICE_H_
