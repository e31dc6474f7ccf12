// Replication events through the plug-in's workers against the simulator:
// channels, event reads of every kind, payload fetches by fragments into
// host buffers of several lengths, deletes, and detached adds. The
// simulator's message list shows what the plug-in sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/common/pgn_log_capture.h"
#include "plugin/stspi/pgn_events.h"
#include "plugin/stspi/pgn_init.h"
#include "plugin/stspi/pgn_server.h"
#include "plugin/stspi/pgn_workers.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm_testing.h"
#include "tools/appliance/vexa_sim.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace events_sim_test {

constexpr char kName[] = "Korvane:srv1:127.0.0.1";
constexpr size_t kHeader = STS_EVENT_PAYLOAD_HEADER;
constexpr size_t kRecord = sizeof(sts_image_info_v10_t);
constexpr size_t kCanary = 64;

sts_cred_t Cred() {
  sts_cred_t c;
  memset(&c, 0, sizeof(c));
  c.cr_len = 13;
  memcpy(c.cr_data, "admin\0secret", 13);
  return c;
}

std::vector<vexa::EventImage> Images(int n) {
  std::vector<vexa::EventImage> v;
  for (int i = 0; i < n; i++) {
    v.push_back({"img" + std::to_string(i), "20260101", 1000u + static_cast<uint64_t>(i)});
  }
  return v;
}

// Message records of `n` images named "add<i>", as a host adds them.
struct AddedImages {
  explicit AddedImages(int n) : records(static_cast<size_t>(n)), names(static_cast<size_t>(n)) {
    for (int i = 0; i < n; i++) {
      names[static_cast<size_t>(i)] = "add" + std::to_string(i);
      ost_event_image& img = records[static_cast<size_t>(i)];
      memset(&img, 0, sizeof(img));
      ost_image_def& d = img.def.def;
      d = {names[static_cast<size_t>(i)].data(), date, empty, empty, 0, 0, empty};
      ost_image_app& a = img.def.app;
      a.app_name = a.app_text32 = a.info.field.app_text512a = a.info.app_text512b =
          a.info.app_text1024 = empty;
      img.info_text512 = img.info_text1024 = empty;
      img.size = 4096u * static_cast<uint64_t>(i + 1);
    }
  }
  std::vector<ost_event_image> records;
  std::vector<std::string> names;
  char date[9] = "20260102";
  char empty[1] = "";
};

class EventsSimTest : public ::testing::Test {
 protected:
  xcomm_testing::NoDelay no_delay_;  // first: before anything connects
  void SetUp() override {
    pgnInitCount = 1;
    OSTHandleCount = 0;
    pgnApiVersion = 12;
    vexa::Config cfg;
    cfg.port = 0;
    cfg.server_name = "srv1";
    cfg.users = {{"admin", "secret"}};
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    previous_port_ = pgn_set_server_port(sim_->port());
    cred_ = Cred();
    ASSERT_EQ(pgn_open_server(&session_, kName, &cred_, 0, &sh_, nullptr), 0);
  }
  void TearDown() override {
    if (evc_ != nullptr) {
      EXPECT_EQ(pgn_close_evchannel(&evc_), 0);
    }
    if (sh_ != nullptr) {
      EXPECT_EQ(pgn_close_server(sh_), 0);
    }
    EXPECT_EQ(OSTHandleCount, 0);
    sim_->stop();
    pgn_set_server_port(previous_port_);
    pgnInitCount = 0;
    OSTHandleCount = 0;
  }

  int OpenChannel(uint64_t evseqno = 0) {
    return pgn_open_evchannel(&session_, kName, &cred_, 0, nullptr, nullptr, 0, evseqno, &evc_);
  }
  size_t Sent(uint32_t msg) const {
    const auto m = sim_->stats().messages;
    return static_cast<size_t>(std::count(m.begin(), m.end(), msg));
  }
  uint64_t Queue(int images, std::string server = "srv1") {
    vexa::EventSpec spec;
    spec.server = std::move(server);
    spec.images = Images(images);
    return sim_->queue_event(spec);
  }

  LogCapture log_;
  sts_session_t session_{};
  sts_cred_t cred_;
  std::unique_ptr<vexa::Service> sim_;
  int previous_port_ = 0;
  server_handle_t* sh_ = nullptr;
  stsp_evc_t evc_ = nullptr;
};

TEST_F(EventsSimTest, PushDeliveryIsRefusedBeforeAnyConnection) {
  int handler = 0, context = 0;
  const struct {
    void* handler;
    void* context;
  } cases[] = {{&handler, nullptr}, {nullptr, &context}, {&handler, &context}};
  const uint64_t requests = sim_->stats().requests;
  for (const auto& c : cases) {
    stsp_evc_t evc = nullptr;
    EXPECT_EQ(pgn_open_evchannel(&session_, kName, &cred_, 0, c.handler, c.context, 0, 0, &evc),
              2060016);
    EXPECT_EQ(evc, nullptr);
  }
  EXPECT_EQ(sim_->stats().requests, requests);
  EXPECT_EQ(OSTHandleCount, 1);  // the fixture's server alone
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Push events are not supported"), 3);
}

TEST_F(EventsSimTest, ChannelOwnsItsServerHandleAndCountsTwice) {
  ASSERT_EQ(OpenChannel(7), 0);
  EXPECT_NE(evc_->sh, sh_);
  EXPECT_STREQ(evc_->server, kName);
  EXPECT_EQ(evc_->evseqno, 7u);
  EXPECT_EQ(OSTHandleCount, 3);
  EXPECT_EQ(pgn_close_evchannel(&evc_), 0);
  evc_ = nullptr;
  EXPECT_EQ(OSTHandleCount, 1);

  // A refused open leaves nothing behind.
  sts_cred_t wrong = cred_;
  memcpy(wrong.cr_data + 6, "wrong!", 6);
  stsp_evc_t evc = nullptr;
  EXPECT_EQ(pgn_open_evchannel(&session_, kName, &wrong, 0, nullptr, nullptr, 0, 0, &evc), 2060029);
  EXPECT_EQ(evc, nullptr);
  EXPECT_EQ(OSTHandleCount, 1);
}

TEST_F(EventsSimTest, ReadsEventsInOrderAndNoEventLeavesTheSequenceNumber) {
  const uint64_t first = Queue(2);
  const uint64_t second = Queue(1);
  Queue(1, "srv2");  // another server's queue
  ASSERT_EQ(OpenChannel(), 0);
  sts_event_t ev;
  ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
  EXPECT_EQ(ev.ev_seqno, first);
  EXPECT_EQ(ev.ev_id, first);
  EXPECT_STREQ(ev.ev_server, kName);
  EXPECT_EQ(ev.ev_flags, 1u);
  EXPECT_EQ(ev.ev_body.ev_detached.ev_payload_len, kHeader + 2 * kRecord);
  EXPECT_EQ(ev.ev_body.ev_detached.ev_payload_type, 1u);
  EXPECT_EQ(evc_->evseqno, first);
  ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
  EXPECT_EQ(ev.ev_seqno, second);

  EXPECT_EQ(pgn_get_event(evc_, &ev), 2060043);
  EXPECT_EQ(evc_->evseqno, second);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_DEBUG, "No events to report "), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Ost get event returned failure"), 0);
}

// Only the first four characters of the event's server name are compared;
// a difference further on is accepted and shown with both names.
TEST_F(EventsSimTest, EventServerNameComparedOnFourCharacters) {
  const struct {
    const char* reported;
    int rc;
    int warnings;
  } cases[] = {
      {"srv1", 0, 0},      {"srv1-renamed", 0, 1}, {"srv2", 2060022, 0},
      {"srv", 2060022, 0}, {"other", 2060022, 0},
  };
  ASSERT_EQ(OpenChannel(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    LogCapture::lines().clear();
    vexa::EventSpec spec;
    spec.server = "srv1";
    spec.reported_server = c.reported;
    spec.images = Images(1);
    const uint64_t seq = sim_->queue_event(spec);
    const uint64_t before = evc_->evseqno;
    sts_event_t ev;
    EXPECT_EQ(pgn_get_event(evc_, &ev), c.rc);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING, std::string("storage server ") + c.reported +
                                                     " on a channel of storage server srv1"),
              c.warnings);
    if (c.rc == 0) {
      EXPECT_EQ(evc_->evseqno, seq);
      EXPECT_STREQ(ev.ev_server, kName);
    } else {
      EXPECT_EQ(evc_->evseqno, before);
      EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "event for incorrect storage server"), 1);
      evc_->evseqno = seq;  // step over it, as a host would after the error
    }
  }
}

// Detached image-duplication events are served; server information and
// inline payloads other than type 1 are refused, and a refused event is not
// offered again.
TEST_F(EventsSimTest, EventKinds) {
  const struct {
    const char* what;
    int body_kind;
    int payload_type;
    int inline_type;
    int rc;
    uint64_t flags;
  } cases[] = {
      {"server information", 0, 0, 0, 2060016, 0},
      {"detached, other type", 0, 7, 0, 0, 1},
      {"inline type 1", 1, 0, 1, 0, 2},
      {"inline type 2", 1, 0, 2, 2060016, 2},
      {"inline type 3", 1, 0, 3, 2060016, 2},
      {"inline type 4", 1, 0, 4, 2060016, 2},
      {"inline type 5", 1, 0, 5, 2060016, 2},
  };
  ASSERT_EQ(OpenChannel(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vexa::EventSpec spec;
    spec.server = "srv1";
    spec.body_kind = c.body_kind;
    spec.payload_type = c.payload_type;
    spec.inline_type = c.inline_type;
    spec.inline_name = "inline text";
    spec.inline_value = 77;
    spec.inline_code = 5;
    spec.images = Images(1);
    const uint64_t seq = sim_->queue_event(spec);
    sts_event_t ev;
    EXPECT_EQ(pgn_get_event(evc_, &ev), c.rc);
    EXPECT_EQ(evc_->evseqno, seq);
    EXPECT_EQ(ev.ev_flags, c.flags);
    if (c.flags == 1) {
      EXPECT_EQ(ev.ev_body.ev_detached.ev_payload_type, 1u);
    }
    if (c.flags == 2) {
      EXPECT_EQ(ev.ev_body.ev_inline.ev_inline_type, static_cast<uint32_t>(c.inline_type));
    }
    if (c.inline_type == 1) {
      EXPECT_STREQ(ev.ev_body.ev_inline.ev_inline_text, "inline text");
      EXPECT_EQ(ev.ev_body.ev_inline.ev_inline_value, 77u);
      EXPECT_EQ(ev.ev_body.ev_inline.ev_inline_word, 5u);
      // Its payload came with it: nothing to fetch.
      std::vector<char> buf(kHeader + kRecord);
      ev.ev_body.ev_detached.ev_payload_len = buf.size();
      EXPECT_EQ(pgn_get_event_payload(sh_, buf.data(), &ev), 2060016);
    }
  }
  sts_event_t ev;
  EXPECT_EQ(pgn_get_event(evc_, &ev), 2060043);
  EXPECT_EQ(Sent(OST_GET_EVENT_PAYLOAD), 0u);
}

// A host buffer: the payload length the event record offers, then bytes
// no fetch may touch.
struct HostBuffer {
  explicit HostBuffer(size_t length) : bytes(length + kCanary, '\x5a'), length(length) {}
  bool CanaryIntact() const {
    return std::all_of(bytes.begin() + static_cast<long>(length), bytes.end(),
                       [](char b) { return b == '\x5a'; });
  }
  sts_image_info_v10_t Record(size_t i) const {
    sts_image_info_v10_t r;
    memcpy(&r, bytes.data() + kHeader + i * kRecord, sizeof(r));
    return r;
  }
  std::vector<char> bytes;
  size_t length;
};

// The expected fragment count comes from the host's buffer length; the
// appliance's total must agree with it.
TEST_F(EventsSimTest, PayloadBufferLengths) {
  const struct {
    int images;
    size_t length;
    int rc;
    size_t requests;
    size_t filled;
  } cases[] = {
      {1, 12568, 0, 1, 1},        // one record exactly
      {2, 24616, 0, 1, 2},        // two records exactly
      {1, 24615, 0, 1, 1},        // a byte short of two: one
      {2, 24615, 2060022, 1, 0},  // the appliance's 2 for a buffer of 1
      {3, 24616, 2060022, 1, 0},  // the appliance's 3 for a buffer of 2
      {1, 12000, 2060022, 0, 0},  // shorter than one record
      {1, 521, 2060022, 0, 0},
  };
  ASSERT_EQ(OpenChannel(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Queue(c.images);
    sts_event_t ev;
    ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
    ev.ev_body.ev_detached.ev_payload_len = c.length;
    HostBuffer buf(c.length);
    const size_t before = Sent(OST_GET_EVENT_PAYLOAD);
    EXPECT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &ev), c.rc);
    EXPECT_EQ(Sent(OST_GET_EVENT_PAYLOAD) - before, c.requests);
    EXPECT_TRUE(buf.CanaryIntact());
    for (size_t i = 0; i < c.filled; i++) {
      EXPECT_STREQ(buf.Record(i).imo_def.img_basename, ("img" + std::to_string(i)).c_str());
    }
  }
}

// Three fragments arrive two and then one (two per reply): records 0, 1
// and 2 are filled from requests starting at 0 and at 2.
TEST_F(EventsSimTest, PayloadByFragments) {
  Queue(3);
  ASSERT_EQ(OpenChannel(), 0);
  sts_event_t ev;
  ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
  ASSERT_EQ(ev.ev_body.ev_detached.ev_payload_len, kHeader + 3 * kRecord);
  HostBuffer buf(ev.ev_body.ev_detached.ev_payload_len);
  ASSERT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &ev), 0);
  EXPECT_EQ(Sent(OST_GET_EVENT_PAYLOAD), 2u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "Start fragment: 0. Fragments remaining: 3"), 1);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_INFO, "Start fragment: 2. Fragments remaining: 1"), 1);
  sts_event_payload_header_t header;
  memcpy(&header, buf.bytes.data(), sizeof(header));
  EXPECT_STREQ(header.ep_name, "replication");
  EXPECT_EQ(header.ep_total, 3u);
  for (size_t i = 0; i < 3; i++) {
    const sts_image_info_v10_t r = buf.Record(i);
    EXPECT_EQ(r.imo_prefix, 10u);
    EXPECT_EQ(r.imo_def.img_version, 10u);
    EXPECT_STREQ(r.imo_def.img_basename, ("img" + std::to_string(i)).c_str());
    EXPECT_STREQ(r.imo_def.img_date, "20260101");
    EXPECT_STREQ(r.imo_text512, kName);  // the event's server, not the appliance's
    EXPECT_EQ(r.imo_size, 1000 + i);
  }
  EXPECT_TRUE(buf.CanaryIntact());
}

// Replies that carry no fragment are asked again, ten in a row at most.
TEST_F(EventsSimTest, RepliesWithoutFragments) {
  const struct {
    int empty;
    int rc;
    size_t requests;
  } cases[] = {{1, 0, 2}, {9, 0, 10}, {10, 2060022, 10}, {50, 2060022, 10}};
  ASSERT_EQ(OpenChannel(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.empty);
    vexa::EventSpec spec;
    spec.server = "srv1";
    spec.images = Images(1);
    spec.empty_replies = c.empty;
    sim_->queue_event(spec);
    sts_event_t ev;
    ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
    HostBuffer buf(ev.ev_body.ev_detached.ev_payload_len);
    const size_t before = Sent(OST_GET_EVENT_PAYLOAD);
    EXPECT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &ev), c.rc);
    EXPECT_EQ(Sent(OST_GET_EVENT_PAYLOAD) - before, c.requests);
  }
}

TEST_F(EventsSimTest, PayloadRefusals) {
  ASSERT_EQ(OpenChannel(), 0);
  // A reply of another payload type.
  vexa::EventSpec spec;
  spec.server = "srv1";
  spec.images = Images(1);
  spec.reply_payload_type = 2;
  sim_->queue_event(spec);
  sts_event_t ev;
  ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
  HostBuffer buf(ev.ev_body.ev_detached.ev_payload_len);
  EXPECT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &ev), 2060022);

  // Records the host made up: refused before any request.
  const size_t before = Sent(OST_GET_EVENT_PAYLOAD);
  const struct {
    uint64_t flags;
    uint64_t length;
    uint32_t type;
    int rc;
  } cases[] = {
      {1, 0, 1, 2060016},      // no payload
      {2, 12568, 1, 2060016},  // inline
      {1, 12568, 0, 2060016},  // server information
      {1, 12568, 5, 2060001},  // unknown type
  };
  for (const auto& c : cases) {
    sts_event_t made = ev;
    made.ev_flags = c.flags;
    made.ev_body.ev_detached.ev_payload_len = c.length;
    made.ev_body.ev_detached.ev_payload_type = c.type;
    EXPECT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &made), c.rc) << c.type;
  }
  EXPECT_EQ(Sent(OST_GET_EVENT_PAYLOAD), before);

  // A deleted event.
  ASSERT_EQ(pgn_delete_event(sh_, &ev), 0);
  EXPECT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &ev), 2060043);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "got deleted"), 1);
  EXPECT_EQ(pgn_delete_event(sh_, &ev), 2060043);
}

// Adds: one message per record, the first OST_ADD_DETACHED_EVENT, each
// further one OST_ADD_DETACHED_EVENT_CONTD, the last saying nothing follows
// (the simulator offers an event only then, and refuses a fragment after
// it). The total alone decides how many records are read.
TEST_F(EventsSimTest, AddDetachedEvent) {
  AddedImages images(3);
  const struct {
    const char* what;
    uint64_t total;
    uint32_t count;
    bool records;
    int rc;
    size_t adds, contds;
  } cases[] = {
      {"total 1", 1, 1, true, 0, 1, 0},
      {"total 3", 3, 3, true, 0, 1, 2},
      {"total 3, count not stated", 3, 0, true, 0, 1, 2},
      {"total 0", 0, 3, true, 2060001, 0, 0},
      {"total above the count", 3, 2, true, 2060001, 0, 0},
      {"no records", 1, 0, false, 2060001, 0, 0},
  };
  ASSERT_EQ(OpenChannel(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pgn_detached_payload_t payload = {"dup-set", c.total, c.count,
                                      c.records ? images.records.data() : nullptr};
    const size_t adds = Sent(OST_ADD_DETACHED_EVENT), contds = Sent(OST_ADD_DETACHED_EVENT_CONTD);
    sts_uint64_t id = 0;
    EXPECT_EQ(pgn_add_detached_event(sh_, 1, &payload, &id), c.rc);
    EXPECT_EQ(Sent(OST_ADD_DETACHED_EVENT) - adds, c.adds);
    EXPECT_EQ(Sent(OST_ADD_DETACHED_EVENT_CONTD) - contds, c.contds);
    sts_event_t ev;
    if (c.rc != 0) {
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(pgn_get_event(evc_, &ev), 2060043);
      continue;
    }
    ASSERT_NE(id, 0u);
    ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
    EXPECT_EQ(ev.ev_seqno, id);
    HostBuffer buf(ev.ev_body.ev_detached.ev_payload_len);
    ASSERT_EQ(pgn_get_event_payload(sh_, buf.bytes.data(), &ev), 0);
    sts_event_payload_header_t header;
    memcpy(&header, buf.bytes.data(), sizeof(header));
    EXPECT_STREQ(header.ep_name, "dup-set");
    EXPECT_EQ(header.ep_total, c.total);
    for (size_t i = 0; i < c.total; i++) {
      EXPECT_STREQ(buf.Record(i).imo_def.img_basename, images.names[i].c_str());
      EXPECT_EQ(buf.Record(i).imo_size, 4096u * (i + 1));
    }
    EXPECT_EQ(pgn_delete_event(sh_, &ev), 0);
  }
}

TEST_F(EventsSimTest, AddDetachedEventRefusalsAndFailures) {
  AddedImages images(2);
  pgn_detached_payload_t payload = {"dup-set", 2, 2, images.records.data()};
  sts_uint64_t id = 0;
  EXPECT_EQ(pgn_add_detached_event(sh_, 1, nullptr, &id), 2060001);
  EXPECT_EQ(pgn_add_detached_event(sh_, 0, &payload, &id), 2060016);
  EXPECT_EQ(Sent(OST_ADD_DETACHED_EVENT), 0u);

  // A failed continuation leaves the event's id with the host.
  vexa::Fault f;
  f.msg = OST_ADD_DETACHED_EVENT_CONTD;
  f.value = vexa::sts(31);
  sim_->add_fault(f);
  EXPECT_EQ(pgn_add_detached_event(sh_, 1, &payload, &id), 2060031);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, "Add Detached Event Payload returned with failure"),
            1);
  sim_->clear_faults();

  f.msg = OST_ADD_DETACHED_EVENT;
  f.value = vexa::sts(22);
  sim_->add_fault(f);
  id = 0;
  EXPECT_EQ(pgn_add_detached_event(sh_, 1, &payload, &id), 2060022);
  EXPECT_EQ(id, 0u);
}

// A reply that is not a reply fails each message with the message
// layer's code and the worker's own line.
TEST_F(EventsSimTest, RepliesThatAreNotReplies) {
  Queue(1);
  ASSERT_EQ(OpenChannel(), 0);
  sts_event_t ev;
  ASSERT_EQ(pgn_get_event(evc_, &ev), 0);
  Queue(1);
  AddedImages images(1);
  pgn_detached_payload_t payload = {"dup-set", 1, 1, images.records.data()};
  HostBuffer buf(ev.ev_body.ev_detached.ev_payload_len);
  const struct {
    uint32_t msg;
    const char* line;
    std::function<int()> call;
    int after;  // the same call once the fault is gone
  } cases[] = {
      {OST_GET_EVENT, "Error sending OST_GET_EVENT request. Return code",
       [&] {
         sts_event_t next;
         return pgn_get_event(evc_, &next);
       },
       0},
      {OST_GET_EVENT_PAYLOAD, "Error sending OST_GET_EVENT_PAYLOAD request for Event ID",
       [&] { return pgn_get_event_payload(sh_, buf.bytes.data(), &ev); }, 0},
      {OST_DELETE_EVENT, "Error sending OST_DELETE_EVENT request. Return code",
       [&] { return pgn_delete_event(sh_, &ev); },
       2060043},  // the appliance deleted it; only its answer was lost
      {OST_ADD_DETACHED_EVENT, "Error sending OST_ADD_DETACHED_EVENT. Return code",
       [&] {
         sts_uint64_t id = 0;
         return pgn_add_detached_event(sh_, 1, &payload, &id);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vexa::Fault f;
    f.msg = c.msg;
    f.kind = vexa::FaultKind::kWrongKind;
    f.count = 1;
    sim_->add_fault(f);
    const int rc = c.call();
    EXPECT_NE(rc, 0);
    EXPECT_EQ(LogCapture::Count(PGN_LOG_ERROR, c.line), 1);
    // The handle stays usable.
    EXPECT_EQ(c.call(), c.after);
  }
}

TEST(EventsSimSettings, FragmentsPerReply) {
  vexa::Config cfg;
  EXPECT_EQ(cfg.event_fragments_per_reply, 2);
  std::string error;
  EXPECT_TRUE(vexa::apply_setting("event_fragments_per_reply", "0", &cfg, &error));
  EXPECT_EQ(cfg.event_fragments_per_reply, 0);
  EXPECT_FALSE(vexa::apply_setting("event_fragments_per_reply", "-1", &cfg, &error));
  EXPECT_NE(vexa::settings_help().find("--event-fragments-per-reply"), std::string::npos);
}

}  // namespace events_sim_test
}  // namespace
