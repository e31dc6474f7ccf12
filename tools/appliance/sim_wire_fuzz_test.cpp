// A bounded wire fuzzer of the simulator's two services, kept in the suite:
// random bytes, mutated frames and mutated well-formed requests of every
// message the tables know, from fixed seeds. Every request is taken by the
// service and then answered or its connection closed; every few hundred
// cases a fresh client must still be served; at the end nothing is left
// behind. No case is judged by how soon the service acts: one serving
// thread answers every client, and on loaded cores it falls seconds
// behind. The data mover's cases wait for its own count of frames taken,
// every case for the reply or the close itself; only a true hang meets the
// long outer limit.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/datamover/dm_msg.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/ost_xdr.h"
#include "tools/appliance/sim_datamover.h"
#include "tools/appliance/sim_wire_testing.h"
#include "tools/appliance/vexa_sim.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace sim_wire_fuzz_test {

using sim_wire::Bytes;
using sim_wire::eventually;
using sim_wire::kLongWaitMs;
using sim_wire::RawClient;

constexpr const char* kHost = "127.0.0.1";
constexpr int kHealthEvery = 250;

// What one case sends.
struct Frame {
  xcomm_hdr_t hdr = {};  // size field set from body unless raw_size
  Bytes body;
  bool raw_size = false;  // the header's size field is the fuzzer's
  bool garbage = false;   // body alone, written to the stream as it is
};

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (unsigned char& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

void mutate(std::mt19937& rng, Bytes* b) {
  if (b->empty()) return;
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; i++) {
    size_t at = rng() % b->size();
    switch (rng() % 4) {
      case 0:
        (*b)[at] ^= static_cast<unsigned char>(1u << (rng() % 8));
        break;
      case 1:
        (*b)[at] = static_cast<unsigned char>(rng());
        break;
      case 2:
        (*b)[at] = (rng() & 1) ? 0xff : 0x00;
        break;
      default:
        b->resize(at);
        return;  // truncated
    }
  }
}

// The service's count of request frames it has taken from the transport,
// and a wait until it reaches a number (false when the long limit passed).
// Empty where the transport itself refuses some frames (over the service's
// message size) and closes their connection: there the reply or the close
// is the only event.
struct Taken {
  std::function<uint64_t()> count;
  std::function<bool(uint64_t)> wait;
};

// The cases of one seed against one service, on one connection kept across
// cases (opened as needed).
class Campaign {
 public:
  Campaign(uint16_t port, uint32_t seed, Taken taken)
      : port_(port), rng_(seed), taken_(std::move(taken)) {}

  // Sends one frame on the current connection; a request must be taken by
  // the service, then answered or its connection closed.
  void send(Frame f, bool expect_answer, int n) {
    if (f.garbage) {
      // On a connection of its own: the stream is out of step after it.
      RawClient g;
      ASSERT_TRUE(g.open(kHost, port_)) << "case " << n;
      g.send_all(f.body.data(), f.body.size());
      return;
    }
    if (client_ == nullptr) {
      client_ = std::make_unique<RawClient>();
      ASSERT_TRUE(client_->open(kHost, port_)) << "case " << n;
    }
    if (!f.raw_size) xcomm_hdr_set_size(&f.hdr, static_cast<uint32_t>(f.body.size()));
    f.hdr.seq_no = client_->next_seq();
    const uint64_t before = taken_.count ? taken_.count() : 0;
    if (!client_->send_hdr(f.hdr, f.body.data(), f.body.size())) {
      client_.reset();  // closed by the service already
      return;
    }
    if (!expect_answer) {
      client_.reset();
      return;
    }
    // Until the service has read the frame, silence says nothing.
    if (taken_.wait) {
      ASSERT_TRUE(taken_.wait(before + 1)) << "case " << n << " never taken";
    }
    Bytes reply;
    if (!client_->reply(f.hdr.rpc_id, &reply)) {
      // No answer: the connection must have been closed, not left hanging.
      EXPECT_TRUE(client_->closed_by_peer()) << "case " << n << " left hanging";
      client_.reset();
    }
  }
  std::mt19937& rng() { return rng_; }
  void close() { client_.reset(); }

 private:
  uint16_t port_;
  std::mt19937 rng_;
  Taken taken_;
  std::unique_ptr<RawClient> client_;
};

// ---- The message service.

std::vector<uint32_t> known_messages() {
  std::vector<uint32_t> ids;
  for (int i = 0; ostdMsgHandlerTable[i].msg != 0; i++) ids.push_back(ostdMsgHandlerTable[i].msg);
  for (int i = 0; i < MI_TABLE_ROWS; i++) ids.push_back(miMsgHandlerTable[i].msg);
  return ids;
}

// A well-formed request of message `msg`: its header, then a body of zeros
// (every record decodes from zeros) or of random words.
Bytes ost_request(std::mt19937& rng, uint32_t msg, bool random_body) {
  unsigned char body[OST_MI_PAYLOAD_SIZE] = {};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(body), sizeof(body), XDR_ENCODE);
  ost_header h = {};
  h.kind = OST_KIND_REQUEST;
  h.message = static_cast<ost_message>(msg);
  xdr_ost_header(&x, &h);
  u_int pos = xdr_getpos(&x);
  XDR_DESTROY(&x);
  if (random_body) {
    // Small words mostly: lengths and counts that stay inside the message.
    for (u_int i = pos; i + 4 <= sizeof(body); i += 4) {
      uint32_t w = (rng() % 4 == 0) ? static_cast<uint32_t>(rng()) : rng() % 64;
      body[i] = static_cast<unsigned char>(w >> 24);
      body[i + 1] = static_cast<unsigned char>(w >> 16);
      body[i + 2] = static_cast<unsigned char>(w >> 8);
      body[i + 3] = static_cast<unsigned char>(w);
    }
  }
  return sim_wire::mi_frame(OST_MI_TYPE_XDR, Bytes(body, body + sizeof(body)));
}

bool message_service_healthy(uint16_t port) {
  RawClient c;
  if (!c.open(kHost, port)) return false;
  std::mt19937 rng(1);
  if (!c.send_frame(XCOMM_MSG_REQUEST, 9, ost_request(rng, OST_GET_VERSION, false))) return false;
  Bytes r;
  if (!c.reply(9, &r) || r.size() != static_cast<size_t>(OST_MI_MSG_SIZE)) return false;
  ost_mi_req_t mi;
  ost_mi_decode(&mi, r.data());
  return mi.type == OST_MI_TYPE_XDR && mi.status == 0;
}

TEST(SimWireFuzz, MessageServiceSurvivesHostileFrames) {
  vexa::Config cfg;
  cfg.bind_host = kHost;
  cfg.port = 0;
  cfg.require_auth = false;  // let every message reach its handler
  vexa::Service sim(cfg);
  ASSERT_EQ(sim.start(), 0);
  const std::vector<uint32_t> ids = known_messages();
  for (uint32_t seed : {0x5eed01u, 0x5eed02u}) {
    Campaign c(sim.port(), seed, Taken{});
    std::mt19937& rng = c.rng();
    for (int n = 0; n < 1500; n++) {
      Frame f;
      f.hdr.type = XCOMM_MSG_REQUEST;
      f.hdr.rpc_id = f.hdr.msg_id = static_cast<uint16_t>(rng() % 1024);
      bool answer = true;
      switch (rng() % 8) {
        case 0:  // random bytes of a random size
          f.body = random_bytes(rng, rng() % (OST_MI_MSG_SIZE + 64));
          break;
        case 1: {  // a right OST-MI frame around random bytes
          f.body = sim_wire::mi_frame(static_cast<uint8_t>(rng() % 4),
                                      random_bytes(rng, OST_MI_PAYLOAD_SIZE));
          break;
        }
        case 2:
        case 3:  // a well-formed request, zeros or random words
          f.body = ost_request(rng, ids[rng() % ids.size()], rng() % 2 == 1);
          break;
        case 4:
        case 5:  // a well-formed request, mutated
          f.body = ost_request(rng, ids[rng() % ids.size()], rng() % 2 == 1);
          mutate(rng, &f.body);
          break;
        case 6:  // another frame type, or a size that lies
          f.body = ost_request(rng, ids[rng() % ids.size()], false);
          if (rng() % 2) {
            f.hdr.type = static_cast<uint8_t>(rng() % 9);
          } else {
            f.raw_size = true;
            xcomm_hdr_set_size(&f.hdr, static_cast<uint32_t>(rng()) & XCOMM_MAX_PAYLOAD);
          }
          answer = false;
          break;
        default:  // bytes with no framing at all
          f.garbage = true;
          f.body = random_bytes(rng, 1 + rng() % 200);
          break;
      }
      c.send(f, answer, n);
      if (::testing::Test::HasFatalFailure()) return;
      if (n % kHealthEvery == 0) {
        ASSERT_TRUE(message_service_healthy(sim.port())) << "seed " << seed << " case " << n;
      }
    }
    c.close();
  }
  EXPECT_TRUE(message_service_healthy(sim.port()));
  // The cases reached the model, not only the framing.
  vexa::Stats st = sim.stats();
  EXPECT_GT(st.replies, 1000u);
  EXPECT_GT(st.bad_requests, 100u);
  printf("message service: %llu requests, %llu replies, %llu refused\n",
         static_cast<unsigned long long>(st.requests), static_cast<unsigned long long>(st.replies),
         static_cast<unsigned long long>(st.bad_requests));
  EXPECT_TRUE(eventually([&] {
    vexa::Resources r = sim.resources();
    return r.connections == 0 && r.conn_states == 0 && r.pending_slots == 0 && r.queued_acks == 0;
  }));
}

// ---- The data-mover service.

Bytes dm_request(std::mt19937& rng) {
  static const char* const kNames[] = {"a.img", "d/b.img", "../up",   "/abs",
                                       "d//x",  "./c",     "d/e/f/g", ""};
  dm_msg_hdr_t h = {};
  // Opens, reads and writes mostly, so that handles get used; any command
  // number now and then.
  static const uint8_t kCmds[] = {DM_CMD_OPEN,   DM_CMD_OPEN,      DM_CMD_OPEN,      DM_CMD_READ,
                                  DM_CMD_READ,   DM_CMD_READ,      DM_CMD_WRITE,     DM_CMD_WRITE,
                                  DM_CMD_WRITE,  DM_CMD_CLOSE,     DM_CMD_SYNC,      DM_CMD_CHECK,
                                  DM_CMD_DELETE, DM_CMD_SET_XATTR, DM_CMD_GET_XATTR, DM_CMD_CONFIG};
  h.cmd = rng() % 10 == 0 ? static_cast<uint8_t>(rng()) : kCmds[rng() % 16];
  h.handle = static_cast<uint16_t>(rng() % 8 == 0 ? rng() : 1 + rng() % 3);
  h.id = static_cast<uint16_t>(rng() % 32);
  h.off = rng() % 3 == 0 ? (static_cast<uint64_t>(rng()) << 32 | rng()) : rng() % 65536;
  Bytes out;
  switch (h.cmd) {
    case DM_CMD_OPEN: {
      dm_open_req q = {};
      q.hdr = h;
      q.mode = rng() % 2 ? DM_OPEN_RDWR | DM_OPEN_CREATE : rng() % 16;
      out.resize(DM_OPEN_REQ_SIZE);
      encode_dm_open_req(nullptr, out.data(), &q);
      std::string name = kNames[rng() % 8];
      out.insert(out.end(), name.begin(), name.end());
      out.push_back(0);
      break;
    }
    case DM_CMD_READ:
    case DM_CMD_WRITE: {
      uint32_t len = rng() % 8 == 0 ? (rng() & 0xffffff) : rng() % 8192;
      dm_hdr_set_len(&h, len);
      out.resize(DM_HDR_SIZE);
      encode_dm_msg_hdr(nullptr, out.data(), &h);
      if (h.cmd == DM_CMD_WRITE) {
        // The data mostly as announced, sometimes not.
        size_t n = rng() % 4 == 0 ? rng() % 9000 : std::min<uint32_t>(len, 65536);
        out.resize(DM_HDR_SIZE + n, 0x5a);
      }
      break;
    }
    case DM_CMD_SET_XATTR:
    case DM_CMD_GET_XATTR: {
      dm_xattr_req q = {};
      q.hdr = h;
      q.value_len = rng() % 64;
      out.resize(DM_XATTR_REQ_SIZE);
      encode_dm_xattr_req(nullptr, out.data(), &q);
      Bytes tail = random_bytes(rng, rng() % 80);
      // Short names and values: letters and terminators.
      for (unsigned char& ch : tail)
        ch = ch % 5 == 0 ? 0 : static_cast<unsigned char>('a' + ch % 3);
      out.insert(out.end(), tail.begin(), tail.end());
      break;
    }
    default: {
      out.resize(DM_HDR_SIZE);
      encode_dm_msg_hdr(nullptr, out.data(), &h);
      if (h.cmd == DM_CMD_DELETE) {
        std::string name = kNames[rng() % 8];
        out.insert(out.end(), name.begin(), name.end());
        if (rng() % 4) out.push_back(0);
      }
      break;
    }
  }
  return out;
}

bool dm_healthy(uint16_t port) {
  RawClient c;
  if (!c.open(kHost, port)) return false;
  dm_msg_hdr_t h = {};
  h.cmd = DM_CMD_CONFIG;
  Bytes req(DM_CONFIG_REQ_SIZE);
  encode_dm_msg_hdr(nullptr, req.data(), &h);
  if (!c.send_frame(XCOMM_MSG_REQUEST, 4, req)) return false;
  Bytes r;
  if (!c.reply(4, &r) || r.size() < DM_HDR_SIZE) return false;
  dm_msg_hdr_t rh;
  decode_dm_msg_hdr(nullptr, r.data(), &rh);
  return rh.cmd == DM_CMD_CONFIG && rh.len_sts == 0;
}

TEST(SimWireFuzz, DataMoverSurvivesHostileFrames) {
  std::string tmpl = test_scratch::path("dm_fuzz_XXXXXX");
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string root = tmpl;
  {
    vexa::DmConfig cfg;
    cfg.bind_host = kHost;
    cfg.port = 0;
    cfg.root = root;
    cfg.max_file_bytes = 1 << 20;  // the fuzzer's writes stay small
    vexa::DmService dm(cfg);
    ASSERT_EQ(dm.start(), 0);
    const Taken taken{[&] { return dm.stats().frames; },
                      [&](uint64_t n) { return dm.wait_frames(n, kLongWaitMs); }};
    for (uint32_t seed : {0xd0d001u, 0xd0d002u}) {
      Campaign c(dm.port(), seed, taken);
      std::mt19937& rng = c.rng();
      for (int n = 0; n < 1000; n++) {
        Frame f;
        f.hdr.type = XCOMM_MSG_REQUEST;
        f.hdr.rpc_id = f.hdr.msg_id = static_cast<uint16_t>(rng() % 1024);
        switch (rng() % 16) {
          case 0:
            f.body = random_bytes(rng, rng() % 64);
            break;
          case 1:
          case 2:
          case 3:
            f.body = dm_request(rng);
            mutate(rng, &f.body);
            break;
          case 4:
            f.garbage = true;
            f.body = random_bytes(rng, 1 + rng() % 100);
            break;
          default:
            f.body = dm_request(rng);
            break;
        }
        // Requests stay open on one connection across cases, so that
        // handles opened earlier are used later.
        c.send(f, true, n);
        if (::testing::Test::HasFatalFailure()) return;
        if (n % kHealthEvery == 0) {
          ASSERT_TRUE(dm_healthy(dm.port())) << "seed " << seed << " case " << n;
        }
      }
      c.close();
    }
    EXPECT_TRUE(dm_healthy(dm.port()));
    vexa::DmStats st = dm.stats();
    EXPECT_GT(st.requests, 1000u);
    printf("data mover: %llu requests, %llu reads, %llu writes, %llu names refused\n",
           static_cast<unsigned long long>(st.requests), static_cast<unsigned long long>(st.reads),
           static_cast<unsigned long long>(st.writes),
           static_cast<unsigned long long>(st.refused_names));
    EXPECT_TRUE(eventually([&] { return dm.stats().open_files == 0; }));
  }
  std::string cmd = "rm -rf '" + root + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace sim_wire_fuzz_test
}  // namespace
