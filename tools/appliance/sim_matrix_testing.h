// Test support: the misbehaving-appliance matrix. Every message of a
// storage server's open and close, times every fault the simulator injects,
// against the plug-in objects the including program links (the
// multi-threaded ones in sim_matrix_test.cpp, the single-threaded ones in
// sim_matrix_st_test.cpp). Each run ends with a failure code, or with
// success where the table below lists the fault as harmless: never a crash,
// a hang, or a success the table does not list.
//
// Waits are bounded by the XCOMM-MI client's reply time-out, lowered for the
// one exchange whose reply never comes (or comes long after), so that it
// ends at once; nothing sleeps to synchronise. A run that gave up on its reply may
// close its connection before the simulator has read the request carrying
// the fault: a run is judged once the simulator has read that request
// (Service::wait_requests), never by how soon its thread got a core.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/common/pgn_msgname.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/stspi/pgn_apo.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/vexa_sim.h"

namespace sim_matrix {

// A reply that never comes ends the exchange after this long...
constexpr int kShortWaitMs = 100;
// ...and every other exchange may take this long, far beyond what any
// loaded machine needs, so no result depends on timing.
constexpr int kLongWaitMs = 30000;

struct FaultRow {
  const char* name;
  vexa::FaultKind kind;
  int64_t value;
  bool no_timely_reply;  // the faulty exchange runs with the short wait
};

inline const std::vector<FaultRow>& fault_rows() {
  using K = vexa::FaultKind;
  static const std::vector<FaultRow> rows = {
      {"status 2060013", K::kStatus, vexa::sts(13), false},
      {"status 1", K::kStatus, 1, false},
      {"header status 2060013", K::kHeaderStatus, vexa::sts(13), false},
      {"drop", K::kDrop, 0, false},
      {"short 0", K::kShort, 0, false},
      {"short 100", K::kShort, 100, false},
      {"malformed", K::kMalformed, 0, false},
      {"wrong id", K::kWrongId, OST_NO_OP, false},
      {"wrong kind", K::kWrongKind, 0, false},
      {"OST-MI status 5", K::kMiStatus, 5, false},
      {"OST-MI status -5", K::kMiStatus, -5, false},
      {"OST-MI type ping", K::kMiType, OST_MI_TYPE_PING, false},
      {"OST-MI type 3", K::kMiType, 3, false},
      {"delay 2 ms", K::kDelayMs, 2, false},
      {"delay 60 s", K::kDelayMs, 60000, true},
      {"withheld", K::kWithhold, 0, true},
      {"altered slot id", K::kSlotId, 1, true},
      {"unsolicited 30", K::kUnsolicited, 30, false},
  };
  return rows;
}

// The faults an open and close survive, by message and occurrence (the
// path optimisation asks OST_GET_VERSION and OST_INTERFACES on the session
// before the open proper asks OST_GET_VERSION again), each with the reason
// it is harmless. Message 0 or occurrence -1: any.
struct Harmless {
  uint32_t msg;
  int occurrence;
  std::vector<std::string> faults;
  const char* why;
};

inline const std::vector<Harmless>& harmless() {
  static const std::vector<std::string> kContent = {
      "status 2060013", "header status 2060013", "status 1", "malformed", "wrong id", "wrong kind"};
  static const std::vector<Harmless> list = {
      {0, -1, {"delay 2 ms"}, "the reply comes well within the wait"},
      {0, -1, {"unsolicited 30"}, "messages that answer nothing are dropped; the reply follows"},
      {OST_GET_VERSION, 0, kContent, "path optimisation: a refused answer keeps the session"},
      {OST_GET_VERSION, 0, {"OST-MI status 5", "OST-MI status -5", "OST-MI type ping"}, "as above"},
      {OST_INTERFACES, 0, kContent, "as above"},
      {OST_INTERFACES, 0, {"OST-MI status 5", "OST-MI status -5", "OST-MI type ping"}, "as above"},
      {OST_CONFIG_GET_AUTH_ATTR,
       0,
       {"OST-MI status 5"},
       "a positive OST-MI status on the OST path is a warning, not a failure"},
      {OST_AUTHENTICATE_CLIENT, 0, {"OST-MI status 5"}, "as above"},
      {OST_OPEN_SERVER, 0, {"OST-MI status 5"}, "as above"},
      {OST_GET_SERVER_CONFIG, 0, {"OST-MI status 5"}, "as above"},
      {OST_CLOSE_SERVER, 0, {"OST-MI status 5"}, "as above"},
      {OST_GET_SERVER_CONFIG,
       0,
       {"malformed"},
       "the record (status, configuration word) decodes before the filler; the word's own "
       "check comes with the block-store bridge"},
      {OST_CLOSE_SERVER, 0, {"malformed"}, "the record (a status) decodes before the filler"},
      {OST_USER_AGENT, 0, kContent,
       "the announcement keeps no reply record: only its OST-MI status and type count"},
  };
  return list;
}

inline bool is_harmless(uint32_t msg, int occurrence, const std::string& fault) {
  for (const Harmless& h : harmless()) {
    if ((h.msg == 0 || h.msg == msg) && (h.occurrence < 0 || h.occurrence == occurrence) &&
        std::find(h.faults.begin(), h.faults.end(), fault) != h.faults.end()) {
      return true;
    }
  }
  return false;
}

// The one exchange of a run that may wait only kShortWaitMs: the
// `occurrence`th send of `msg` (counted from 0). Every other exchange of
// the run waits kLongWaitMs, so a loaded machine answering an earlier
// message slowly can never end the open before the faulty request is sent.
struct ShortWait {
  bool armed = false;
  uint32_t msg = 0;
  int occurrence = 0;
  std::map<uint32_t, int> sent;  // sends of each message in this run
};

inline ShortWait& short_wait() {
  static ShortWait w;
  return w;
}

// Sets `client`'s reply wait for the exchange of `msg` about to start.
inline void set_wait_for(ost_mi_client_t* client, uint32_t msg) {
  ShortWait& w = short_wait();
  const int nth = w.sent[msg]++;
  if (client == nullptr) return;
  client->reply_timeout_ms =
      w.armed && msg == w.msg && nth == w.occurrence ? kShortWaitMs : kLongWaitMs;
}

// The table the matrix wraps: the message layer's own.
inline pgn_wire_t& base_wire() {
  static pgn_wire_t w;
  return w;
}

inline ostLibError_t ost_send_with_wait(void* conn, ost_message msg, ost_sts_error err,
                                        void* request, void** reply) {
  ost_mi_client_t* client =
      conn == nullptr ? nullptr : static_cast<ost_connection_t*>(conn)->client;
  set_wait_for(client, static_cast<uint32_t>(msg));
  return base_wire().ost_send(conn, msg, err, request, reply);
}

inline int mi_send_with_wait(ost_mi_client_t* client, uint32_t msg, void* request, void* reply) {
  set_wait_for(client, msg);
  return base_wire().mi_send(client, msg, request, reply);
}

class Matrix {
 public:
  Matrix() {
    xcomm_set_retry_unit_ms(10);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    memset(&cred_, 0, sizeof(cred_));
    const std::string user = "admin", password = "secret";
    cred_.cr_len = static_cast<sts_uint32_t>(user.size() + password.size() + 2);
    memcpy(cred_.cr_data, user.data(), user.size());
    memcpy(cred_.cr_data + user.size() + 1, password.data(), password.size());
    base_wire() = *pgn_wire();
    wire_ = base_wire();
    wire_.ost_send = ost_send_with_wait;
    wire_.mi_send = mi_send_with_wait;
    previous_wire_ = pgn_wire_set(&wire_);
  }
  ~Matrix() {
    pgn_wire_set(previous_wire_);
    if (previous_port_ != 0) {
      pgn_set_server_port(previous_port_);
      pgn_apo_set_probe_port(previous_port_);
    }
    pgnInitCount = 0;
    OSTHandleCount = 0;
    xcomm_set_retry_unit_ms(1000);
  }

  int start() {
    vexa::Config cfg;
    cfg.port = 0;
    sim_ = std::make_unique<vexa::Service>(cfg);
    int rc = sim_->start();
    if (rc != 0) return rc;
    previous_port_ = pgn_set_server_port(sim_->port());
    pgn_apo_set_probe_port(sim_->port());
    return 0;
  }

  // One open and close. 0 when both succeeded, else the first failure.
  int open_close() {
    server_handle_t* sh = nullptr;
    int rc = pgn_open_server(&session_, "Korvane:srv1:127.0.0.1", &cred_, 0, &sh, nullptr);
    if (rc != 0) return rc;
    return pgn_close_server(sh);
  }

  // The messages of a clean open and close, in order.
  std::vector<uint32_t> messages_of_open_close() {
    size_t before = sim_->stats().messages.size();
    EXPECT_EQ(open_close(), 0);
    std::vector<uint32_t> all = sim_->stats().messages;
    return std::vector<uint32_t>(all.begin() + static_cast<long>(before), all.end());
  }

  struct RowResult {
    int rc;    // of the open and close
    bool met;  // the simulator read the request and applied the fault once
  };

  // One open and close with fault `f` on the `occurrence`th `msg` (counted
  // from 0). `before_judging` runs once the open and close have returned,
  // before the run waits for the simulator to read the faulty request.
  // `also`: further faults of the run, each to be met once as well.
  RowResult run_row(uint32_t msg, int occurrence, const FaultRow& f,
                    const std::function<void()>& before_judging = {},
                    const std::vector<vexa::Fault>& also = {}) {
    sim_->clear_faults();
    for (const vexa::Fault& a : also) sim_->add_fault(a);
    const vexa::Stats before = sim_->stats();
    const auto seen = before.requests_by_message.find(msg);
    const uint64_t read_before = seen == before.requests_by_message.end() ? 0 : seen->second;
    vexa::Fault fault;
    fault.msg = msg;
    fault.kind = f.kind;
    fault.value = f.value;
    fault.count = 1;
    fault.skip = occurrence;
    sim_->add_fault(fault);
    short_wait() = ShortWait{f.no_timely_reply, msg, occurrence, {}};
    RowResult r;
    r.rc = open_close();
    short_wait() = ShortWait{};
    if (before_judging) before_judging();
    // Every message before the faulty one was answered, so the plug-in sent
    // that one; the bound only keeps a broken simulator from hanging here.
    const bool read =
        sim_->wait_requests(msg, read_before + static_cast<uint64_t>(occurrence) + 1, kLongWaitMs);
    EXPECT_TRUE(read) << "the simulator never read the request carrying the fault";
    r.met = read && sim_->stats().faults_applied == before.faults_applied + 1 + also.size();
    return r;
  }

  vexa::Service& sim() { return *sim_; }

  void run() {
    ASSERT_EQ(start(), 0);
    const std::vector<uint32_t> msgs = messages_of_open_close();
    // What an open and a close send; a change here wants the harmless list
    // looked at again.
    const std::vector<uint32_t> expected = {
        OST_GET_VERSION,          OST_INTERFACES,          OST_GET_VERSION,
        OST_CONFIG_GET_AUTH_ATTR, OST_AUTHENTICATE_CLIENT, OST_OPEN_SERVER,
        OST_GET_SERVER_CONFIG,    OST_USER_AGENT,          OST_CLOSE_SERVER};
    ASSERT_EQ(msgs, expected);
    int runs = 0;
    std::string mismatches;
    for (size_t pos = 0; pos < msgs.size(); pos++) {
      const uint32_t msg = msgs[pos];
      const int occurrence = static_cast<int>(std::count(msgs.begin(), msgs.begin() + pos, msg));
      for (const FaultRow& f : fault_rows()) {
        const std::string what = std::string(ostMessageName(static_cast<int>(msg))) + "#" +
                                 std::to_string(occurrence) + " x " + f.name;
        SCOPED_TRACE(what);
        const RowResult r = run_row(msg, occurrence, f);
        EXPECT_TRUE(r.met) << "the fault was never met";
        const bool ok = is_harmless(msg, occurrence, f.name);
        if (ok != (r.rc == 0)) {
          mismatches += what + ": " + std::to_string(r.rc) +
                        (ok ? " (listed as harmless)\n" : " (a success the list does not name)\n");
        }
        EXPECT_EQ(OSTHandleCount, 0);
        runs++;
      }
    }
    EXPECT_EQ(mismatches, "");
    sim_->clear_faults();
    // The service and the plug-in both carry on.
    EXPECT_EQ(open_close(), 0);
    EXPECT_EQ(runs, static_cast<int>(msgs.size() * fault_rows().size()));
  }

 private:
  std::unique_ptr<vexa::Service> sim_;
  sts_cred_t cred_;
  sts_session_t session_{};
  pgn_wire_t wire_{};
  const pgn_wire_t* previous_wire_ = nullptr;
  int previous_port_ = 0;
};

}  // namespace sim_matrix
