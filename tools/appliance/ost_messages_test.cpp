// The plug-in's message path end to end against the appliance simulator:
// the XCOMM-MI client, the OST layer (ostSendRequest) and the MI layer
// (miSendRequest), on success and under every injected fault.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "testsupport/build_tree.h"
#include "testsupport/loopback_host.h"
#include "plugin/common/pgn_error.h"
#include "plugin/common/pgn_log_capture.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/xcomm/dm_option.h"
#include "plugin/xcomm/md5.h"
#include "plugin/xcomm/resolver_testing.h"
#include "plugin/xcomm/xcomm.h"
#include "tools/appliance/vexa_sim.h"
#include "testsupport/scratch_dir.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace ost_messages_test {

// Guards g_log, which capture() fills and logged() reads. Several threads may log through one
// client at once, so neither touches the list without this lock. SimTest's SetUp empties the list,
// so a test on that fixture finds only lines logged since its own start.
std::mutex g_log_mu;
std::vector<std::string> g_log;

// Log callback handed to ost_mi_session. It formats into its own stack buffer before taking the
// lock, then stores the level, a space and the text. A message over 1199 characters is cut there,
// so a needle beyond that point would not be found.
void capture(void*, int level, const char*, unsigned long, const char* fmt, ...) {
  char buf[1200];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.push_back(std::to_string(level) + " " + buf);
}

// Looks for the needle as a substring of any stored line, level prefix included. Nothing is
// consumed by a match, so a line from an earlier step of the same test still counts; steps that
// must be told apart need different needles.
bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> g(g_log_mu);
  for (const std::string& l : g_log) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The request records take plain char pointers. This lets a literal stand in one, on the condition
// that nobody writes through the field or frees the record's strings.
char* S(const char* t) { return const_cast<char*>(t); }

// Builds one fault for the simulator. A msg of 0 applies to whatever message comes next, which raw
// and ping-typed exchanges rely on. The default count of 1 uses the fault up on one message, so
// the following request is served normally.
vexa::Fault fault(uint32_t msg, vexa::FaultKind kind, int64_t value = 0, int count = 1) {
  vexa::Fault f;
  f.msg = msg;
  f.kind = kind;
  f.value = value;
  f.count = count;
  return f;
}

// Gives each test its own simulator, client and OST connection. The connection owns client_ once
// SetUp has stored it there, so a test never shuts client_ down itself; TearDown frees the
// connection first and stops the simulator after it, so the client closes against a live peer.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A retry unit of 10 ms keeps the tests that lose their connection short.
    xcomm_set_retry_unit_ms(10);
    int one = 1;
    dm_set_option(DM_OPT_NODELAY, &one, sizeof(one));
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    vexa::Config cfg;
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The real
    // number is known only after start(), which is why connect() asks sim_->port() for it.
    cfg.port = 0;
    sim_ = std::make_unique<vexa::Service>(cfg);
    ASSERT_EQ(sim_->start(), 0);
    client_ = connect();
    ASSERT_NE(client_, nullptr);
    conn_ = ostAllocConnection(ostdMsgHandlerTable);
    ASSERT_NE(conn_, nullptr);
    conn_->client = client_;
  }
  void TearDown() override {
    ostFreeConnection(conn_);  // shuts the client down
    sim_->stop();
  }

  // Opens a further session to the same simulator and drops the error code, so the caller sees
  // only null on failure. The caller owns the result and must pass it to ost_mi_shutdown, except
  // for client_, which conn_ takes over.
  ost_mi_client_t* connect() {
    int err = 0;
    return ost_mi_session("127.0.0.1", sim_->port(), nullptr, capture, "", false, &err);
  }

  // The plug-in's login: the challenge, then user and digest.
  int login(const char* user, const char* password) {
    // Returns the code of ostSendRequest if an exchange fails, -1 if the challenge is missing or
    // refused, and otherwise the status of the authentication reply, so 0 means logged in. It
    // costs two requests on conn_, which matters to tests that count sequence numbers.
    ost_get_auth_attr_req q = {1};
    void* r = nullptr;
    int rc = ostSendRequest(conn_, OST_CONFIG_GET_AUTH_ATTR, OST_STS_OK, &q, &r);
    if (rc != 0) return rc;
    auto* attr = static_cast<ost_get_auth_attr_rep*>(r);
    // A zero result does not promise a record: a status in the reply's header gives success with a
    // null reply, so the pointer is tested before its status.
    if (attr == nullptr || attr->status != 0) return -1;
    // The digest covers all 128 bytes: the password in bytes 0 to 31, the 64-byte challenge in 32
    // to 95, zeros in 96 to 127. For "secret", bytes 0 to 5 hold the text and 6 to 31 stay zero; a
    // password over 32 bytes is cut. The zero padding is part of what is hashed.
    unsigned char block[128] = {};
    memcpy(block, password, std::min<size_t>(strlen(password), 32));
    // The challenge must be copied out here, since attr points into a reply that the connection
    // gives up at the next ostSendRequest.
    memcpy(block + 32, attr->auth.attr, 64);
    ost_auth_credential cred;
    memset(&cred, 0, sizeof(cred));
    cred.kind = 1;
    cred.u.digest.user = S(user);
    md5_digest(block, sizeof(block), cred.u.digest.digest);
    rc = ostSendRequest(conn_, OST_AUTHENTICATE_CLIENT, OST_STS_OK, &cred, &r);
    if (rc != 0) return rc;
    return static_cast<ost_status_reply*>(r)->status;
  }

  std::unique_ptr<vexa::Service> sim_;
  ost_mi_client_t* client_ = nullptr;
  ost_connection_t* conn_ = nullptr;
};

// ---- XCOMM-MI client.

TEST_F(SimTest, ClientExchangesAndPings) {
  EXPECT_TRUE(ost_mi_client_is_connected(client_));
  EXPECT_EQ(ost_mi_client_remote_addr(client_), "127.0.0.1");
  EXPECT_STREQ(ost_mi_ssl_config_path(client_), "");
  char req[16] = "ping payload";
  char rep[16] = {};
  EXPECT_EQ(ost_mi_ping_req(client_, req, sizeof(req), rep, sizeof(rep)), 0);
  EXPECT_STREQ(rep, "ping payload");
}

TEST_F(SimTest, ClientRefusesAnOversizedRequestWithoutSending) {
  // One byte over the 4096-byte limit, the smallest size that must be refused.
  std::vector<char> big(4097, 'x');
  uint64_t before = sim_->stats().requests;
  EXPECT_EQ(ost_mi_xdr_req(client_, big.data(), big.size(), nullptr, 0), DM_ERR_BADMSG);
  EXPECT_TRUE(logged("request size (4097), exceeds limit (4096)"));
  char hdr_only[64] = {};
  ost_header h = {};
  h.message = OST_NO_OP;
  XDR x;
  xdrmem_create(&x, hdr_only, sizeof(hdr_only), XDR_ENCODE);
  ASSERT_TRUE(xdr_ost_header(&x, &h));
  XDR_DESTROY(&x);
  // A valid request follows on the same connection. Had the oversized one been sent it would have
  // arrived first, so a count of exactly one more shows that it never left the client.
  ASSERT_EQ(ost_mi_xdr_req(client_, hdr_only, sizeof(hdr_only), nullptr, 0), 0);
  EXPECT_EQ(sim_->stats().requests, before + 1);  // only the second one arrived
}

TEST_F(SimTest, ClientReturnsTheReplyStatusAndStillCopiesTheReply) {
  // The status sits in the OST-MI layer around the message, not in the OST header or record. The
  // client returns it as its own result, while the payload that came with it is still good.
  sim_->add_fault(fault(OST_GET_VERSION, vexa::FaultKind::kMiStatus, -5));
  ost_get_version_req q = {S(""), 9, 12, 0xB000C};
  char req[OST_MI_PAYLOAD_SIZE] = {};
  XDR x;
  xdrmem_create(&x, req, sizeof(req), XDR_ENCODE);
  ost_header h = {};
  h.message = OST_GET_VERSION;
  ASSERT_TRUE(xdr_ost_header(&x, &h) && xdr_ost_get_version_req(&x, &q));
  XDR_DESTROY(&x);
  char rep[OST_MI_PAYLOAD_SIZE] = {};
  EXPECT_EQ(ost_mi_xdr_req(client_, req, sizeof(req), rep, sizeof(rep)), -5);
  EXPECT_TRUE(logged("failed - [-5]"));
  ost_header rh;
  // Decoding the header from rep shows that the reply was copied out although the call returned
  // -5; the buffer started as zeros, so these values can only have come from the reply.
  xdrmem_create(&x, rep, sizeof(rep), XDR_DECODE);
  ASSERT_TRUE(xdr_ost_header(&x, &rh));
  XDR_DESTROY(&x);
  EXPECT_EQ(rh.message, OST_GET_VERSION);
  EXPECT_EQ(rh.kind, OST_KIND_REPLY);
}

TEST_F(SimTest, ClientTurnsBadRepliesIntoProtocolErrors) {
  struct Case {
    vexa::FaultKind kind;
    int64_t value;
    int want;
    const char* log;
  } cases[] = {
      {vexa::FaultKind::kMiType, 3, XCOMM_ERR_BADMSG, "bad msg[3]"},
      {vexa::FaultKind::kShort, 100, XCOMM_ERR_BADMSG, "bad msg size[100]"},
      {vexa::FaultKind::kShort, 0, XCOMM_ERR_BADMSG, "bad msg size[0]"},
      {vexa::FaultKind::kDrop, 0, XCOMM_ERR_DROPPED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Each case needs a client of its own because a bad reply leaves the client disconnected.
    // Using client_ would make the second case fail for the wrong reason.
    ost_mi_client_t* cl = connect();
    ASSERT_NE(cl, nullptr);
    // Message 0 matches anything, which is needed because the request below is 64 zero bytes and
    // names no real message.
    sim_->add_fault(fault(0, c.kind, c.value));
    char req[64] = {};
    int rc = ost_mi_xdr_req(cl, req, sizeof(req), nullptr, 0);
    if (c.kind == vexa::FaultKind::kDrop) {
      EXPECT_LT(rc, 0);  // the loss of the connection, whichever way it shows
    } else {
      EXPECT_EQ(rc, c.want);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    } else {
      EXPECT_TRUE(logged("cancelled") || logged("ost_mi_sync_rpc failed"));
    }
    EXPECT_FALSE(ost_mi_client_is_connected(cl));
    // A client that has lost its connection is still allocated and must be shut down like any
    // other.
    ost_mi_shutdown(cl);
  }
}

TEST(SimClient, SetUpFailureReportsTheTransportCode) {
  // This test runs without the SimTest fixture, so it shortens the retries and empties the log
  // itself.
  xcomm_set_retry_unit_ms(10);
  const loopback_host::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const int port = refusing.port();
  {
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.clear();
  }
  int err = 0;
  EXPECT_EQ(ost_mi_session("127.0.0.1", port, nullptr, capture, "", true, &err), nullptr);
  // The caller gets null as the result, and the reason only through err, as a negative transport
  // code.
  EXPECT_LT(err, 0);
  EXPECT_TRUE(logged("xcomm_endp_open failed"));
}

// ---- OST layer.

TEST_F(SimTest, OstServerOpenSequenceAndImageLifecycle) {
  // Before the login the appliance refuses server messages.
  void* r = nullptr;
  ost_open_server_req open = {S("Korvane:srv1"), 1};
  // The exchange itself succeeds with 0 while the refusal travels in the record's status. Both
  // have to be checked on every OST request; the result alone says only that a usable answer came
  // back.
  ASSERT_EQ(ostSendRequest(conn_, OST_OPEN_SERVER, OST_STS_OK, &open, &r), 0);
  EXPECT_EQ(static_cast<ost_open_server_rep*>(r)->status, static_cast<int32_t>(vexa::sts(29)));

  EXPECT_EQ(login("admin", "wrong"), static_cast<int>(vexa::sts(29)));
  ASSERT_EQ(login("admin", "secret"), 0);
  ASSERT_EQ(ostSendRequest(conn_, OST_OPEN_SERVER, OST_STS_OK, &open, &r), 0);
  EXPECT_EQ(static_cast<ost_open_server_rep*>(r)->status, 0);
  // Every request takes a number, whether or not the appliance grants it: the refused open is 1,
  // the failed login 2 and 3, the good login 4 and 5, this open 6. The reply carries the number of
  // its request.
  EXPECT_EQ(conn_->request_seq, 6u);
  EXPECT_EQ(conn_->reply_header.sequence, 6u);

  ost_server_name_req cfgq = {S("srv1")};
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &cfgq, &r), 0);
  EXPECT_EQ(static_cast<ost_get_server_config_rep*>(r)->server_config, 64u << 20);

  ASSERT_EQ(ostSendRequest(conn_, OST_GET_SERVER_PROP, OST_STS_OK, nullptr, &r), 0);
  EXPECT_STREQ(static_cast<ost_get_server_prop_rep*>(r)->info.server_name, "srv1");

  // Create, reserve, record two extents, read one back, close.
  ost_create_image_v3_req cq;
  memset(&cq, 0, sizeof(cq));
  cq.lsu_name = S("lsu1");
  cq.def = {S("img"), S("20260101"), S(""), S(""), 0, 0, S("")};
  cq.request_flags = 0x400;
  ASSERT_EQ(ostSendRequest(conn_, OST_CREATE_IMAGE_V3, OST_STS_OK, &cq, &r), 0);
  auto* created = static_cast<ost_image_v3_rep*>(r);
  ASSERT_EQ(created->status, 0);
  EXPECT_EQ(created->reply_flags, 0x400);
  // The id is copied out because the next ostSendRequest replaces the reply that created points
  // to. Everything below refers to the image by this copy.
  uint64_t id = created->image_id;
  // The same definition sent again is refused in the record with another status, so an existing
  // image is neither opened nor replaced by a create.
  ASSERT_EQ(ostSendRequest(conn_, OST_CREATE_IMAGE_V3, OST_STS_OK, &cq, &r), 0);
  EXPECT_EQ(static_cast<ost_image_v3_rep*>(r)->status, static_cast<int32_t>(vexa::sts(6)));

  ost_image_bytes_req rs = {id, 1 << 20};
  ASSERT_EQ(ostSendRequest(conn_, OST_RESERVE_LSUSPACE, OST_STS_OK, &rs, &r), 0);
  EXPECT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
  ost_mivo_extent_v3 ext;
  memset(&ext, 0, sizeof(ext));
  // The first extent covers image bytes 0 to 4095 and starts at offset 0 within its tag. It goes
  // in the V3 record, which wraps the plain extent record.
  ext.ext.ext = {id, 0, S("aabb"), 0, 4096, 0, 0, 0, 0, 0};
  ASSERT_EQ(ostSendRequest(conn_, OST_MIVO_SET_EXTENT_V3, OST_STS_OK, &ext, &r), 0);
  EXPECT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
  // The second extent covers image bytes 8192 to 12287 and starts at offset 100 within its tag.
  // Bytes 4096 to 8191 are left as a hole on purpose. It is sent with the older message, which
  // takes the inner record alone.
  ext.ext.ext = {id, 8192, S("ccdd"), 100, 4096, 0, 0, 0, 0, 0};
  ASSERT_EQ(ostSendRequest(conn_, OST_MIVO_SET_EXTENT, OST_STS_OK, &ext.ext.ext, &r), 0);

  // A read may start inside an extent and gets the rest of it. Offset 10 gives tag offset 0 + 10
  // and length 4096 - 10 = 4086. Offset 5000 lies in the hole, which lasts 8192 - 5000 = 3192
  // bytes. Offset 8200 is 8 bytes into the second extent: tag offset 100 + 8 = 108, length 4096 -
  // 8 = 4088.
  struct {
    uint64_t offset;
    const char* tag;
    uint64_t tag_offset, length;
  } reads[] = {{10, "aabb", 10, 4086}, {5000, "", 0, 3192}, {8200, "ccdd", 108, 4088}};
  for (const auto& rd : reads) {
    ost_mivo_get_extent_req gq = {id, rd.offset};
    ASSERT_EQ(ostSendRequest(conn_, OST_MIVO_GET_EXTENT, OST_STS_OK, &gq, &r), 0);
    auto* got = static_cast<ost_mivo_get_extent_rep*>(r);
    ASSERT_EQ(got->status, 0) << rd.offset;
    EXPECT_STREQ(got->tag, rd.tag);
    EXPECT_EQ(got->tag_offset, rd.tag_offset);
    EXPECT_EQ(got->length, rd.length);
  }

  ost_close_image_req close = {id, 1};
  ASSERT_EQ(ostSendRequest(conn_, OST_CLOSE_IMAGE, OST_STS_OK, &close, &r), 0);
  ost_image_id_req pq = {id};
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_IMAGE_PROP, OST_STS_OK, &pq, &r), 0);
  auto* info = static_cast<ost_image_info_rep*>(r);
  // The size is the end of the last extent, 8192 + 4096 = 12288, so the hole counts towards it.
  EXPECT_EQ(info->info.size, 12288u);
  EXPECT_EQ(info->info.info_flags & 0x4u, 0x4u);
  EXPECT_STREQ(info->info.def.basename, "img");

  // The image list names it once, then reports no more entries.
  ost_open_image_list_req lq = {S("lsu1"), 0};
  ASSERT_EQ(ostSendRequest(conn_, OST_OPEN_IMAGE_LIST, OST_STS_OK, &lq, &r), 0);
  // The handle is copied by value into lh, so it outlives the reply it came in and serves both
  // list requests.
  ost_image_list_handle_req lh = {static_cast<ost_value_reply*>(r)->value};
  ASSERT_EQ(ostSendRequest(conn_, OST_LIST_IMAGE, OST_STS_OK, &lh, &r), 0);
  EXPECT_STREQ(static_cast<ost_list_image_rep*>(r)->def.img_date, "20260101");
  ASSERT_EQ(ostSendRequest(conn_, OST_LIST_IMAGE, OST_STS_OK, &lh, &r), 0);
  EXPECT_EQ(static_cast<ost_list_image_rep*>(r)->status, static_cast<int32_t>(vexa::sts(13)));

  // Requests without a body are the 36-byte header alone.
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_SERVER_PROP, OST_STS_OK, nullptr, &r), 0);
  EXPECT_EQ(sim_->stats().last_request_bytes, 36u);

  ost_delete_image_req dq = {S("lsu1"), cq.def, 0};
  ASSERT_EQ(ostSendRequest(conn_, OST_DELETE_IMAGE, OST_STS_OK, &dq, &r), 0);
  EXPECT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
  ASSERT_EQ(ostSendRequest(conn_, OST_CLOSE_SERVER, OST_STS_OK, nullptr, &r), 0);
  EXPECT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
  EXPECT_EQ(sim_->stats().last_request_msg, static_cast<uint32_t>(OST_CLOSE_SERVER));
  EXPECT_EQ(sim_->stats().last_request_bytes, 36u);
}

// A message of kind "request", or naming another message, coming back is
// refused before anything decodes it: decoded with the request routine it
// would be a request-sized record that the caller reads as the larger
// reply.
TEST_F(SimTest, OstLayerRefusesARequestComingBackBeforeDecodingIt) {
  ost_get_auth_attr_req aq = {1};
  ost_auth_credential cred;
  memset(&cred, 0, sizeof(cred));
  cred.kind = 1;
  cred.u.digest.user = S("admin");
  ost_open_server_req open = {S("Korvane:srv1"), 1};
  ost_server_name_req cfgq = {S("srv1")};
  struct Case {
    ost_message msg;
    void* request;
  } cases[] = {
      {OST_CONFIG_GET_AUTH_ATTR, &aq}, {OST_AUTHENTICATE_CLIENT, &cred}, {OST_OPEN_SERVER, &open},
      {OST_GET_SERVER_CONFIG, &cfgq},  {OST_CLOSE_SERVER, nullptr},
  };
  // No login is needed, because the replies are refused for their headers before any status in
  // them matters. Each message is tried twice on the same connection: a wrong kind gives 59, a
  // wrong id gives 60, and neither stops the next request from being sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.msg));
    void* r = reinterpret_cast<void*>(0x1);
    sim_->add_fault(fault(c.msg, vexa::FaultKind::kWrongKind, 0, 1));
    EXPECT_EQ(ostSendRequest(conn_, c.msg, OST_STS_OK, c.request, &r), 59);
    EXPECT_EQ(conn_->last_reply, nullptr);
    EXPECT_EQ(conn_->reply_row, nullptr);
    sim_->add_fault(fault(c.msg, vexa::FaultKind::kWrongId, OST_GET_VERSION, 1));
    EXPECT_EQ(ostSendRequest(conn_, c.msg, OST_STS_OK, c.request, &r), 60);
    EXPECT_EQ(conn_->last_reply, nullptr);
  }
}

// A reply must be of its request's OST-MI type: a ping-typed answer to an
// XDR request is refused on both message paths; a positive OST-MI status is
// no failure on the OST path but is logged with the message's name.
TEST_F(SimTest, ReplyTypeIsCheckedAndPositiveStatusIsLogged) {
  // Collects the plug-in's own log, which the warning checked below goes to. The client's lines go
  // to g_log through capture() instead, so the two are checked by different means.
  LogCapture log;
  ASSERT_EQ(login("admin", "secret"), 0);
  ost_server_name_req q = {S("srv1")};
  void* r = nullptr;
  // Ping is a known OST-MI type, merely the wrong one here, so the reply is refused and the
  // connection lives on. Type 3 in the bad-reply test above is not accepted at all and costs the
  // client its connection.
  sim_->add_fault(fault(OST_GET_SERVER_CONFIG, vexa::FaultKind::kMiType, OST_MI_TYPE_PING));
  // The expected value follows the error through its two conversions: transport code to status
  // code, then status code to the library error that ostSendRequest returns.
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r),
            static_cast<int>(stsErrToOstLibErr(dmErrToStsErr(XCOMM_ERR_BADMSG))));
  EXPECT_TRUE(logged("reply of type 2 to a request of type 1 refused"));
  // The connection stays usable.
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r), 0);

  sim_->add_fault(fault(OST_GET_SERVER_CONFIG, vexa::FaultKind::kMiStatus, 5));
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r), 0);
  EXPECT_EQ(LogCapture::Count(PGN_LOG_WARNING,
                              "reply to OST_GET_SERVER_CONFIG carries "
                              "OST-MI status 5"),
            1);

  ost_get_version_req vq = {S(""), 9, 12, 0xB000C};
  ost_get_version_rep v;
  sim_->add_fault(fault(0, vexa::FaultKind::kMiType, OST_MI_TYPE_PING));
  // The MI path reports the same mismatch as EIO, both here and below, where the message has no
  // reply record and the caller passes null.
  EXPECT_EQ(miSendRequest(client_, OST_GET_VERSION, &vq, &v), EIO);
  mi_user_agent_req ua = {S("korvane/11"), S("client.example"), S("srv1")};
  sim_->add_fault(fault(0, vexa::FaultKind::kMiType, OST_MI_TYPE_PING));
  EXPECT_EQ(miSendRequest(client_, OST_USER_AGENT, &ua, nullptr), EIO);
}

// A reply that does not come within the client's bound ends the exchange
// with the transport's time-out and leaves the connection closed, so the
// late reply can never answer the next request.
TEST_F(SimTest, ReplyTooLateTimesOutAndClosesTheConnection) {
  // The bound holds for every exchange of this client, the login included, which is answered at
  // once. The 2000 ms delay set below is ten times the bound, so a slow machine does not blur the
  // result.
  client_->reply_timeout_ms = 200;
  ost_server_name_req q = {S("srv1")};
  void* r = nullptr;
  ASSERT_EQ(login("admin", "secret"), 0);
  sim_->add_fault(fault(OST_GET_SERVER_CONFIG, vexa::FaultKind::kDelayMs, 2000));
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r),
            static_cast<int>(stsErrToOstLibErr(dmErrToStsErr(XCOMM_ERR_TIMEOUT))));
  EXPECT_TRUE(logged("no reply within 200 ms, connection closed"));
  EXPECT_FALSE(ost_mi_client_is_connected(client_));
  // The client does not reconnect by itself: a request after the time-out fails.
  EXPECT_NE(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r), 0);
}

// Requests, acknowledged and one-way messages the appliance sends unasked
// answer nothing the client sent: they are dropped and counted as they
// arrive, and nothing of them waits on the client's completed list.
TEST_F(SimTest, UnsolicitedMessagesAreDroppedNotKept) {
  ost_server_name_req q = {S("srv1")};
  void* r = nullptr;
  ASSERT_EQ(login("admin", "secret"), 0);
  // The fault's value is the number of unasked messages, 300, sent around one ordinary exchange
  // that must still get its own answer.
  sim_->add_fault(fault(OST_GET_SERVER_CONFIG, vexa::FaultKind::kUnsolicited, 300));
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r), 0);
  EXPECT_EQ(sim_->stats().unsolicited_sent, 300u);
  // All 300 are accounted for in the counter, while the completed list and the waiting count are
  // back at zero. A build-up in either would grow with whatever the appliance chooses to send.
  EXPECT_EQ(client_->endp.stats.unsolicited, 300u);
  EXPECT_EQ(client_->endp.completed_cnt, 0u);
  EXPECT_EQ(client_->endp.unsolicited_waiting, 0u);
  // Said once, not once a message.
  int said = 0;
  {
    std::lock_guard<std::mutex> g(g_log_mu);
    for (const std::string& l : g_log)
      said += l.find("answers nothing of ours") != std::string::npos;
  }
  EXPECT_LE(said, 1);
  // The connection goes on serving.
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &q, &r), 0);
}

TEST_F(SimTest, OstLayerResultsForEveryKindOfBadAnswer) {
  ASSERT_EQ(login("admin", "secret"), 0);
  ost_get_status_info_req q = {static_cast<int32_t>(OST_OPEN_SERVER)};
  void* r = reinterpret_cast<void*>(0x1);

  // A reply naming another message: 60, and no reply left on the connection.
  sim_->add_fault(fault(OST_GET_STATUS_INFO, vexa::FaultKind::kWrongId, OST_CLOSE_SERVER));
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r), 60);
  EXPECT_EQ(conn_->last_reply, nullptr);

  // A header status: success with a NULL reply.
  sim_->add_fault(fault(OST_GET_STATUS_INFO, vexa::FaultKind::kHeaderStatus, vexa::sts(5)));
  // The non-null marker is never dereferenced. It is there so that the null check below proves the
  // layer wrote the pointer, not merely left an old null in it.
  r = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r), 0);
  EXPECT_EQ(r, nullptr);

  // A record status reaches the caller in the record.
  sim_->add_fault(fault(OST_GET_STATUS_INFO, vexa::FaultKind::kStatus, vexa::sts(31)));
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r), 0);
  EXPECT_EQ(static_cast<ost_get_status_info_rep*>(r)->status, static_cast<int32_t>(vexa::sts(31)));
  EXPECT_STREQ(static_cast<ost_get_status_info_rep*>(r)->status_text, "");

  // A body that cannot decode, and a reply that is a request: 59.
  sim_->add_fault(fault(OST_GET_STATUS_INFO, vexa::FaultKind::kMalformed));
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r), 59);
  sim_->add_fault(fault(OST_GET_STATUS_INFO, vexa::FaultKind::kWrongKind));
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r), 59);
  EXPECT_EQ(conn_->last_reply, nullptr);

  // An unsupported version, and an id the OST table does not have: 58.
  conn_->version = 13;
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r), 58);
  // The version goes back to a supported one first; otherwise the next 58 could come from the
  // version again and would say nothing about the message id.
  conn_->version = 9;
  EXPECT_EQ(ostSendRequest(conn_, OST_OPEN_FILE, OST_STS_OK, &q, &r), 58);

  // A request that does not fit in a message: 59, nothing sent.
  std::string big(5000, 'x');
  ost_server_name_req huge = {big.data()};
  uint64_t before = sim_->stats().requests;
  EXPECT_EQ(ostSendRequest(conn_, OST_GET_SERVER_CONFIG, OST_STS_OK, &huge, &r), 59);
  EXPECT_EQ(sim_->stats().requests, before);

  // The connection lost under the request: the transport's code, mapped.
  sim_->add_fault(fault(OST_GET_STATUS_INFO, vexa::FaultKind::kDrop));
  int rc = ostSendRequest(conn_, OST_GET_STATUS_INFO, OST_STS_OK, &q, &r);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(rc == stsErrToOstLibErr(dmErrToStsErr(XCOMM_ERR_DROPPED)) ||
              rc == stsErrToOstLibErr(dmErrToStsErr(XCOMM_ERR_RCV)) ||
              rc == stsErrToOstLibErr(dmErrToStsErr(XCOMM_ERR_CLOSED)))
      << rc;
}

TEST_F(SimTest, OstRepliesBelongToTheConnectionUntilTheNext) {
  ost_get_version_req q = {S(""), 9, 12, 0xB000C};
  void* first = nullptr;
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_VERSION, OST_STS_OK, &q, &first), 0);
  // The upper 16 bits hold the MI version and the lower 16 the OST version: 10 * 65536 + 12 =
  // 655372.
  EXPECT_EQ(static_cast<ost_get_version_rep*>(first)->versions, (10 << 16) | 12);
  EXPECT_EQ(conn_->last_reply, first);
  ost_noop_req n = {0};
  void* second = nullptr;
  ASSERT_EQ(ostSendRequest(conn_, OST_NO_OP, OST_STS_OK, &n, &second), 0);
  // The second reply has taken the place of the first, so the pointer in first must not be read
  // from here on.
  EXPECT_EQ(conn_->last_reply, second);
  // Without a reply pointer the record is released at once.
  ASSERT_EQ(ostSendRequest(conn_, OST_NO_OP, OST_STS_OK, &n, nullptr), 0);
  EXPECT_EQ(conn_->last_reply, nullptr);
  // A non-zero err travels and is only logged.
  ASSERT_EQ(ostSendRequest(conn_, OST_NO_OP, static_cast<ost_sts_error>(3), &n, &second), 0);
}

TEST_F(SimTest, OstDetachedEventRoundTrip) {
  ASSERT_EQ(login("admin", "secret"), 0);
  void* r = nullptr;
  ost_get_event_req gq = {0, 0, S("srv1")};
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_EVENT, OST_STS_OK, &gq, &r), 0);
  // With no event pending, the request succeeds and the record's status says so. The same status
  // at the end of the test shows that the delete took effect.
  EXPECT_EQ(static_cast<ost_get_event_rep*>(r)->status, static_cast<int32_t>(vexa::sts(43)));

  ost_event_image img;
  memset(&img, 0, sizeof(img));
  ost_image_def& d = img.def.def;
  d = {S("base"), S("20260101"), S(""), S(""), 0, 0, S("")};
  ost_image_app& a = img.def.app;
  a.app_name = S("NetBackup");
  // The memset left these string fields null, and XDR cannot encode a null string, so each one
  // needs a real pointer before the record is sent.
  a.app_text32 = a.info.field.app_text512a = a.info.app_text512b = a.info.app_text1024 = S("");
  img.info_text512 = img.info_text1024 = S("");
  img.size = 4096;
  ost_add_detached_event_req add;
  memset(&add, 0, sizeof(add));
  add.event_server_name = S("srv1");
  add.total_fragments = 1;
  add.payload_type = 1;
  add.payload.payload_kind = 1;
  // The image array is passed as a length and a pointer to img on the stack, so img must live
  // until the request returns. The payload_kind set above selects this arm of the union and must
  // agree with it.
  add.payload.u.images = {S("dup"), 1, {1, &img}};
  ASSERT_EQ(ostSendRequest(conn_, OST_ADD_DETACHED_EVENT, OST_STS_OK, &add, &r), 0);
  ASSERT_EQ(static_cast<ost_value_reply*>(r)->status, 0);

  ASSERT_EQ(ostSendRequest(conn_, OST_GET_EVENT, OST_STS_OK, &gq, &r), 0);
  auto* ev = static_cast<ost_get_event_rep*>(r);
  ASSERT_EQ(ev->status, 0);
  EXPECT_EQ(ev->event.body.body_kind, 0);
  // Copied before the next request replaces ev; both the payload request and the delete find the
  // event by this number.
  uint64_t seq = ev->event.event_seqno;

  ost_get_event_payload_req pq = {seq, 0, S("srv1")};
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_EVENT_PAYLOAD, OST_STS_OK, &pq, &r), 0);
  auto* pay = static_cast<ost_get_event_payload_rep*>(r);
  ASSERT_EQ(pay->status, 0);
  EXPECT_EQ(pay->payload_type, 1);
  // Stops the test on any other length, since the lines below index the first image.
  ASSERT_EQ(pay->payload.u.images.images.images_len, 1u);
  EXPECT_STREQ(pay->payload.u.images.images.images_val[0].def.def.basename, "base");
  EXPECT_STREQ(pay->payload.u.images.images.images_val[0].def.app.app_name, "NetBackup");

  ost_delete_event_req dq = {seq, S("srv1")};
  ASSERT_EQ(ostSendRequest(conn_, OST_DELETE_EVENT, OST_STS_OK, &dq, &r), 0);
  EXPECT_EQ(static_cast<ost_status_reply*>(r)->status, 0);
  ASSERT_EQ(ostSendRequest(conn_, OST_GET_EVENT, OST_STS_OK, &gq, &r), 0);
  EXPECT_EQ(static_cast<ost_get_event_rep*>(r)->status, static_cast<int32_t>(vexa::sts(43)));
}

// ---- MI layer.

TEST_F(SimTest, MiVersionUserAgentAndInterfaces) {
  ost_get_version_req q = {S(""), 9, 12, 0xB000C};
  // On the MI layer the caller supplies the reply record and frees its contents with miFreeReply.
  // The OST layer differs: there the connection keeps the record.
  ost_get_version_rep v;
  ASSERT_EQ(miSendRequest(client_, OST_GET_VERSION, &q, &v), 0);
  EXPECT_EQ(v.versions >> 16, 10);
  EXPECT_EQ(v.versions & 0xffff, 12);
  miFreeReply(OST_GET_VERSION, &v);
  // Takes effect on the session already open, without a new connection.
  sim_->set_mi_version(3);
  ASSERT_EQ(miSendRequest(client_, OST_GET_VERSION, &q, &v), 0);
  EXPECT_EQ(v.versions >> 16, 3);

  mi_user_agent_req ua = {S("korvane/11"), S("client.example"), S("srv1")};
  ASSERT_EQ(miSendRequest(client_, OST_USER_AGENT, &ua, nullptr), 0);
  EXPECT_EQ(sim_->stats().last_user_agent, "korvane/11|client.example|srv1");

  mi_interfaces_rep ifs;
  ASSERT_EQ(miSendRequest(client_, OST_INTERFACES, nullptr, &ifs), 0);
  ASSERT_EQ(ifs.interfaces.interfaces_len, 1u);
  EXPECT_STREQ(ifs.interfaces.interfaces_val[0].address, "127.0.0.1");
  EXPECT_EQ(ifs.server_id.server_id_len, 16u);
  miFreeReply(OST_INTERFACES, &ifs);
  // Freeing also clears the pointer, so the record does not keep an address that is no longer
  // valid.
  EXPECT_EQ(ifs.interfaces.interfaces_val, nullptr);
}

TEST_F(SimTest, MiLayerResultsForEveryKindOfBadAnswer) {
  ost_get_version_req q = {S(""), 9, 12, 0xB000C};
  struct Case {
    vexa::FaultKind kind;
    int64_t value;
    int want;
  } cases[] = {
      {vexa::FaultKind::kWrongId, OST_NO_OP, EBADMSG},
      {vexa::FaultKind::kWrongKind, 0, EBADMSG},
      {vexa::FaultKind::kMiStatus, 3, EIO},
      {vexa::FaultKind::kHeaderStatus, vexa::sts(5), EIO},
  };
  for (const Case& c : cases) {
    sim_->add_fault(fault(OST_GET_VERSION, c.kind, c.value));
    ost_get_version_rep v;
    EXPECT_EQ(miSendRequest(client_, OST_GET_VERSION, &q, &v), c.want) << static_cast<int>(c.kind);
    // The record is freed even after a failed call, and v was never initialised here. This holds
    // only as long as miSendRequest leaves the record in a state fit to free on every error path.
    miFreeReply(OST_GET_VERSION, &v);
  }
  mi_interfaces_rep ifs;
  sim_->add_fault(fault(OST_INTERFACES, vexa::FaultKind::kMalformed));
  EXPECT_EQ(miSendRequest(client_, OST_INTERFACES, nullptr, &ifs), ERANGE);
  miFreeReply(OST_INTERFACES, &ifs);

  // A message the simulator does not model is refused in its record.
  ASSERT_EQ(login("admin", "secret"), 0);
  mi_text_req t = {S("x")};
  ost_status_reply st;
  ASSERT_EQ(miSendRequest(client_, OST_UNUSED_59, &t, &st), 0);
  EXPECT_EQ(static_cast<uint32_t>(st.status), vexa::kStsNotSupported);

  // The connection lost under the request.
  sim_->add_fault(fault(OST_GET_VERSION, vexa::FaultKind::kDrop));
  ost_get_version_rep v;
  EXPECT_EQ(miSendRequest(client_, OST_GET_VERSION, &q, &v), EIO);
}

TEST_F(SimTest, ThreadsShareOneClient) {
  // The client's exchange lock keeps each thread's reply its own.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Each request carries a value no other thread uses: thread 2 in round 7 asks for 2007.
        ost_get_status_info_req sq = {t * 1000 + i};
        ost_get_status_info_rep sr;
        if (miSendRequest(client_, OST_GET_STATUS_INFO, &sq, &sr) == 0 && sr.status == 0) {
          good++;
        }
        miFreeReply(OST_GET_STATUS_INFO, &sr);
        char ping[8] = "p";
        char back[8] = {};
        // Mixing pings with XDR requests on one client means that a reply handed to the wrong
        // thread would often be of the wrong type too, and show up as a failure.
        if (ost_mi_ping_req(client_, ping, sizeof(ping), back, sizeof(back)) == 0 &&
            back[0] == 'p') {
          good++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Four threads, 50 rounds and two exchanges a round make 400; one lost or mixed-up reply leaves
  // the count short.
  EXPECT_EQ(good.load(), 4 * 50 * 2);
}

TEST_F(SimTest, ThreadsShareOneConnectionEachWithItsOwnReply) {
  ASSERT_EQ(login("admin", "secret"), 0);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      ost_lsu_def def;
      memset(&def, 0, sizeof(def));
      // A failed ASSERT inside the lambda returns from this thread's function only. The test still
      // fails, and the missing rounds also show in the final count.
      ASSERT_EQ(ostAllocLsuDef(&def), 0);
      ost_open_lsu_list_req q = {def, 1};
      for (int i = 0; i < 40; i++) {
        void* r = nullptr;
        if (ostSendRequest(conn_, OST_OPEN_LSU_LIST, OST_STS_OK, &q, &r) != 0) continue;
        auto* v = static_cast<ost_value_reply*>(r);
        // Taken before the yield, so that the comparison after it would notice if another thread's
        // exchange had overwritten this reply.
        uint64_t handle = v->value;
        std::this_thread::yield();  // let the other threads exchange meanwhile
        ost_lsulist_handle_req close = {handle};
        // This thread's reply is still its own until its next exchange.
        if (v->status == 0 && v->value == handle) good++;
        // With a null reply pointer the connection releases the answer at once, so v must not be
        // used after this call.
        ostSendRequest(conn_, OST_CLOSE_LSU_LIST, OST_STS_OK, &close, nullptr);
      }
      ostFreeLsuDef(&def);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), 4 * 40);
}

TEST_F(SimTest, DelayedReplyStillArrives) {
  sim_->add_fault(fault(OST_NO_OP, vexa::FaultKind::kDelayMs, 50));
  ost_noop_req n = {0};
  void* r = nullptr;
  ASSERT_EQ(ostSendRequest(conn_, OST_NO_OP, OST_STS_OK, &n, &r), 0);
  EXPECT_EQ(static_cast<ost_noop_rep*>(r)->status, 0);
  // Confirms that the delay was really applied; without this the test would also pass on a reply
  // that was never held back.
  EXPECT_EQ(sim_->stats().faults_applied, 1u);
}

TEST(SimConfig, FaultsAndSettingsParse) {
  vexa::Fault f;
  // The repeat count is the "x2" at the end, apart from the "0x" that opens the value: this gives
  // value 0x21E00026 and count 2. Without a count, as in the next fault, it is -1, not the 1 that
  // the fault() helper defaults to.
  ASSERT_TRUE(vexa::parse_fault("OST_OPEN_SERVER:status=0x21E00026x2", &f));
  EXPECT_EQ(f.msg, static_cast<uint32_t>(OST_OPEN_SERVER));
  EXPECT_EQ(f.kind, vexa::FaultKind::kStatus);
  EXPECT_EQ(f.value, 0x21E00026);
  EXPECT_EQ(f.count, 2);
  ASSERT_TRUE(vexa::parse_fault("*:drop", &f));
  EXPECT_EQ(f.msg, 0u);
  EXPECT_EQ(f.count, -1);
  // For wrong_id the value may be given as a message name, which is turned into its number.
  ASSERT_TRUE(vexa::parse_fault("OST_NO_OP:wrong_id=OST_CLOSE_SERVER", &f));
  EXPECT_EQ(f.value, OST_CLOSE_SERVER);
  EXPECT_FALSE(vexa::parse_fault("OST_NOPE:drop", &f));
  EXPECT_FALSE(vexa::parse_fault("OST_NO_OP:explode", &f));
  EXPECT_FALSE(vexa::parse_fault("no colon", &f));

  vexa::Config cfg;
  std::string err;
  EXPECT_TRUE(vexa::apply_setting("mi_version", "6", &cfg, &err));
  EXPECT_EQ(cfg.mi_version, 6);
  EXPECT_TRUE(vexa::apply_setting("lsu", "big:1000", &cfg, &err));
  ASSERT_EQ(cfg.lsus.size(), 1u);
  EXPECT_EQ(cfg.lsus[0].capacity, 1000u);
  EXPECT_TRUE(vexa::apply_setting("user", "bob:pw", &cfg, &err));
  EXPECT_EQ(cfg.users["bob"], "pw");
  // 70000 is above 65535, the largest port number, so the setting is refused, as is a key that is
  // not known.
  EXPECT_FALSE(vexa::apply_setting("port", "70000", &cfg, &err));
  EXPECT_FALSE(vexa::apply_setting("colour", "blue", &cfg, &err));

  std::string path = test_scratch::path("vexa_cfg_XXXXXX");
  // mkstemp writes the final name over the X's, so it needs the string's own writable buffer, and
  // path then names the real file.
  int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // Covers the forms the reader has to accept: a comment line, a comment after a value, spaces
  // around the equals sign and a blank line.
  const char text[] =
      "# simulator\nport = 0\nmi_version = 4  # old\n"
      "fault = OST_NO_OP:delay=5\n\nuser = eve:pw\n";
  ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
  close(fd);
  vexa::Config file_cfg;
  ASSERT_TRUE(vexa::load_config_file(path, &file_cfg, &err)) << err;
  EXPECT_EQ(file_cfg.port, 0);
  EXPECT_EQ(file_cfg.mi_version, 4);
  ASSERT_EQ(file_cfg.faults.size(), 1u);
  EXPECT_EQ(file_cfg.faults[0].kind, vexa::FaultKind::kDelayMs);
  EXPECT_EQ(file_cfg.users["eve"], "pw");
  std::ofstream(path) << "port 10\n";
  EXPECT_FALSE(vexa::load_config_file(path, &file_cfg, &err));
  EXPECT_NE(err.find(":1: no '='"), std::string::npos) << err;
  unlink(path.c_str());
}

// ---- The program: flags, a port of its choice, a clean stop on SIGTERM.

TEST(SimProgram, ServesUntilSigterm) {
  std::string dm_root = test_scratch::path("vexa_dm_XXXXXX");
  ASSERT_NE(mkdtemp(dm_root.data()), nullptr);
  const char* const tool = VEXA_SIM_TOOL;  // looked up before the fork
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output becomes the pipe, which is how the test learns the ports the
    // program was given.
    dup2(out[1], 1);
    close(out[0]);
    execl(tool, tool, "--port", "0", "--mi-version", "7", "--dm-port", "0", "--dm-root",
          dm_root.c_str(), nullptr);
    // Reached only if execl fails. _exit leaves without running the test program's exit handlers
    // or flushing its buffers a second time from the child.
    _exit(127);
  }
  // The parent must drop its copy of the write end. While it stays open, fgets would never see end
  // of file if the child died early, and the test would hang.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof(line), f), nullptr);  // blocks until listening
  unsigned dm_port = 0;
  ASSERT_EQ(sscanf(line, "vexa-sim: data mover listening on 127.0.0.1:%u", &dm_port), 1) << line;
  EXPECT_NE(dm_port, 0u);
  // Then what it says of its data, and last the message service's line.
  unsigned port = 0;
  // Reads past lines of other kinds until the message service announces its port. End of file
  // leaves port at 0, which the lines below treat as a failed start.
  while (port == 0 && fgets(line, sizeof(line), f) != nullptr) {
    if (sscanf(line, "vexa-sim: listening on 127.0.0.1:%u", &port) != 1) port = 0;
  }
  // The kill has to come before the ASSERT, because a failing ASSERT leaves the test at once.
  if (port == 0) kill(pid, SIGKILL);  // no orphan holding the test's output
  ASSERT_NE(port, 0u) << line;

  int err = 0;
  ost_mi_client_t* c =
      ost_mi_session("127.0.0.1", static_cast<int>(port), nullptr, capture, "", false, &err);
  ASSERT_NE(c, nullptr) << err;
  ost_get_version_req q = {S(""), 9, 12, 0xB000C};
  ost_get_version_rep v;
  ASSERT_EQ(miSendRequest(c, OST_GET_VERSION, &q, &v), 0);
  // The 7 given on the command line comes back in the upper half, so the flag reached the running
  // service.
  EXPECT_EQ(v.versions >> 16, 7);
  ost_mi_shutdown(c);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A process ended by the signal itself would not count as exited, so this shows that the program
  // handled SIGTERM and then returned 0 on its own.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Closes the read end of the pipe too, since fdopen made it part of f.
  fclose(f);
  rmdir(dm_root.c_str());
}

}  // namespace ost_messages_test
}  // namespace
