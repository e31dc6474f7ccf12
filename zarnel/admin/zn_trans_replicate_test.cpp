// ReplicateBLOB and ReplicateBLOBV2, client halves, against a scripted
// server: the request channels each flag and description makes, the
// answer's tag and observed values read back, and the server's error
// passed through.
#include "zarnel/admin/zn_trans_replicate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_mem.h"
#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"

namespace zn_trans_replicate_test {

using namespace zn_admin_testing;
using Channels = std::map<u16, std::string>;

// What the scripted server answers.
struct Answer {
  // Zero makes serve() send a good status; another value becomes the code of the error sent, with
  // `text` as its message.
  u32 code = 0;
  std::string text;
  // The good answers below put the tag on 2 for ReplicateBLOB and on 3 for ReplicateBLOBV2; with
  // an empty tag the channel isn't written.
  u16 tag_channel = 2;
  std::string tag;
  u16 observe_channel = 0;  // 0: no observed values
};

// Every non-empty request channel of one transaction.
Channels read_request(transact_t* t) {
  Channels seen;
  // Channels 0 to 22 are the 23 that a ReplicateBLOBV2 request can use; a new channel beyond them
  // would go unseen until this bound grows.
  for (u16 ch = 0; ch < 23; ch++) {
    u64 n = 0;
    void* bytes = tr_read_available_x(t, ch, &n);
    // An empty channel gets no entry, so comparing whole maps also catches bytes on a channel that
    // should have stayed silent.
    if (bytes == nullptr) continue;
    // Built with the length, not as a C string: the numbers in a V2 request contain zero bytes.
    seen[ch] = std::string(static_cast<const char*>(bytes), n);
    mb_free(bytes);
  }
  return seen;
}

// A server for one transaction, which keeps the request it read and sends the given answer. A test
// makes its client call on client(), then calls request(), which finishes the server before it
// hands over what was seen.
class Scripted {
 public:
  explicit Scripted(Answer answer)
      : answer_(std::move(answer)), served_([this](transact_t* t) { return serve(t); }) {}
  // ReplicateBLOBV2 needs 23 channels, as a negotiated connection has.
  transact_t* client() const {
    // Raises the client's end only; serve() does the same for its own end. The test of a
    // connection with too few channels uses Served directly to avoid this.
    tr_set_channel_count(served_.client(), 32);
    return served_.client();
  }
  Channels request() {
    // Must come before seen_ is read, because the handler fills it while serving.
    served_.finish();
    return seen_;
  }

 private:
  int serve(transact_t* t) {
    tr_set_channel_count(t, 32);
    // The request has to be complete here: read_request() takes just what is available and doesn't
    // wait for more.
    tr_wait_eot_x(t);
    seen_ = read_request(t);
    // The text goes through "%s" so that a percent sign in it can't be taken for a format.
    u64 es = answer_.code ? es_create(answer_.code, "%s", answer_.text.c_str()) : 0;
    // Observed values accompany a good status only; an Answer with both a code and an observe
    // channel sends just the error.
    if (es == 0 && answer_.observe_channel != 0) {
      hx_observe_t* o = nullptr;
      EXPECT_EQ(hx_observe_create(&o), 0u);
      hx_observe_set_value(o, "BLOB Tag", "ABCD", 0);
      hx_observe_set_value(o, "Actual Tx (bytes)", "4096", 0);
      EXPECT_EQ(zn_trans_observe_send_checked(t, answer_.observe_channel, o), 0u);
      hx_observe_destroy(o);
    }
    // Sent in both cases, since a zero error is how the client learns of success. The error still
    // belongs to this function afterwards and is freed below.
    zn_trans_send_error_x(t, es, 0, 1);
    if (es) es_free(es);
    // Leaving the tag out is what lets a test see that the caller's target string is untouched.
    if (!answer_.tag.empty())
      tr_write_eoc_x(t, answer_.tag_channel, answer_.tag.data(), answer_.tag.size());
    tr_send_eot_x(t);
    tr_end_x(t);
    return ZN_TRANS_DONE;
  }

  Answer answer_;
  Channels seen_;
  // Declared last: the handler captures `this` and uses answer_ and seen_, so both must be built
  // before the server and outlive it.
  Served served_;
};

// Returns the value as a string of its own, which doesn't depend on the local pair.
std::string value_of(hx_observe_t* o, const char* description) {
  hx_observe_pair pair;
  hx_observe_get(o, description, 0, &pair);
  return pair.value;
}

// Each test gets a fresh observation object, so values set by one test can't satisfy the checks of
// another.
class ReplicateClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zn_session_testing::start_halvex(); }
  void SetUp() override { ASSERT_EQ(hx_observe_create(&observe), 0u); }
  void TearDown() override { hx_observe_destroy(observe); }
  hx_observe_t* observe = nullptr;
  const std::string tag = std::string(20, '\x5A');
};

// Flags that switch something off put a word on a channel that is otherwise empty, while 5 and 6
// carry "Yes" or "No" in every row. The last row joins two flags to show that they don't disturb
// each other.
TEST_F(ReplicateClient, FlagsMakeTheirChannels) {
  struct Case {
    const char* name;
    u32 flags;
    bool observing;
    Channels expected;  // beside channels 0 and 1
  } cases[] = {
      {"none", 0, false, {{5, "No"}, {6, "No"}}},
      {"observed", 0, true, {{2, "RequestObservation"}, {5, "No"}, {6, "No"}}},
      {"no references",
       ZN_REPLICATE_FLAG_NO_REFERENCES,
       false,
       {{3, "DontUpdateRefcounts"}, {5, "No"}, {6, "No"}}},
      {"no compression",
       ZN_REPLICATE_FLAG_NO_COMPRESS,
       false,
       {{4, "DontCompress"}, {5, "No"}, {6, "No"}}},
      {"engine option and pull",
       ZN_REPLICATE_FLAG_ENGINE_OPTION | ZN_REPLICATE_FLAG_PULL,
       false,
       {{5, "Yes"}, {6, "Yes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answered tag is twenty 'T' bytes and the requested one twenty 0x5A bytes ('Z'), so a
    // client that returned its own tag would fail.
    Scripted server({0, "", 2, std::string(20, 'T'), 0});
    std::string target;
    EXPECT_EQ(text_of(zn_trans_replicate_blob_client(
                  server.client(), c.flags, reinterpret_cast<const u8*>(tag.data()),
                  static_cast<u32>(tag.size()), &target, c.observing ? observe : nullptr)),
              "");
    EXPECT_EQ(target, std::string(20, 'T'));
    // Copied because the row is const; channels 0 and 1 are the same for every row and are added
    // here.
    Channels expected = c.expected;
    expected[0] = "ReplicateBLOB";
    expected[1] = tag;
    EXPECT_EQ(server.request(), expected);
  }
}

TEST_F(ReplicateClient, ObservedValuesComeBack) {
  // The tag comes on channel 2 and the observed values on 3, so the client has to read both from
  // one answer.
  Scripted server({0, "", 2, std::string(20, 'T'), 3});
  std::string target;
  EXPECT_EQ(text_of(zn_trans_replicate_blob_client(server.client(), ZN_REPLICATE_FLAG_NO_REFERENCES,
                                                   reinterpret_cast<const u8*>(tag.data()),
                                                   static_cast<u32>(tag.size()), &target, observe)),
            "");
  server.request();
  EXPECT_EQ(value_of(observe, "BLOB Tag"), "ABCD");
  EXPECT_EQ(value_of(observe, "Actual Tx (bytes)"), "4096");
}

// The client sets its own values before the request; the server's error
// passes through and leaves the target tag alone.
TEST_F(ReplicateClient, ServerErrorPassesThrough) {
  Scripted server({10029, "Network connection lost.", 2, "", 0});
  std::string target = "kept";
  EXPECT_EQ(text_of(zn_trans_replicate_blob_client(server.client(), ZN_REPLICATE_FLAG_NO_COMPRESS,
                                                   reinterpret_cast<const u8*>(tag.data()),
                                                   static_cast<u32>(tag.size()), &target, observe)),
            "10029: Network connection lost.");
  server.request();
  EXPECT_EQ(target, "kept");
  // ZN_REPLICATE_FLAG_NO_COMPRESS alone was passed, so reference counts are still to be updated
  // and compression is skipped.
  EXPECT_EQ(value_of(observe, "Update Reference Counts on Target"), "Yes");
  EXPECT_EQ(value_of(observe, "Skip Compression"), "Yes");
  // The time itself differs from run to run, so the check is only that it isn't "Unavailable".
  EXPECT_NE(value_of(observe, "Start Time"), "Unavailable");
  // The client's values survive the failed call and go only with this removal, which must leave
  // the object empty.
  EXPECT_EQ(zn_replicate_observe_remove(observe), 0u);
  EXPECT_EQ(hx_observe_count(observe), 0u);
}

TEST_F(ReplicateClient, V2RequestChannels) {
  zn_replicate_v2_request file_to_file;
  file_to_file.source.path = "/root/a";
  file_to_file.source.offset = 4096;
  file_to_file.source.length = 8192;
  file_to_file.source.direct_io = true;
  file_to_file.source.block_size = 4096;
  file_to_file.source.modification_time = 77;
  file_to_file.target.path = "b";
  file_to_file.target.offset = 512;
  file_to_file.target.sync = true;
  file_to_file.target.block_size = 1024;
  file_to_file.do_not_update_references = true;
  // Wider than what is sent: channel 18 is expected to carry the low 16 bits, so 0x12345 goes out
  // as 0x2345.
  file_to_file.store.parameter_a = 0x12345;
  // Channel 20 is expected to carry the low 8 bits, so 0x1FF goes out as 0xFF.
  file_to_file.store.parameter_b = 0x1FF;

  zn_replicate_v2_request file_to_blob;
  file_to_blob.source.path = "/root/c";
  file_to_blob.target_kind = ZN_REPLICATE_KIND_BLOB;
  // Without a target description the path set below must not be sent: the row has no channel 9,
  // and the block size on 12 is 0 where a described target defaults to 512.
  file_to_blob.has_target = false;
  file_to_blob.target.path = "ignored";
  file_to_blob.store.do_not_compress = true;
  file_to_blob.store.skip_deduplication = true;
  file_to_blob.store.check_data = true;
  file_to_blob.store.pass_through = true;
  file_to_blob.store.option_flag = true;

  zn_replicate_v2_request blob_to_file;
  blob_to_file.source_kind = ZN_REPLICATE_KIND_BLOB;
  blob_to_file.source_tag = tag;
  // For a BLOB source channel 2 holds the tag, so this path must not appear in the request.
  blob_to_file.source.path = "ignored";
  blob_to_file.target.path = "d";

  struct Case {
    const char* name;
    const zn_replicate_v2_request* request;
    // Complete except for channel 0, which the loop adds. Channel 13 is in no row because these
    // calls pass no observation object.
    Channels expected;
  } cases[] = {
      {"file to file",
       &file_to_file,
       {{1, "File"},
        {2, "/root/a"},
        {3, be(4096, 8)},
        {4, be(8192, 8)},
        {5, "Yes"},
        {6, be(4096, 4)},
        {7, be(77, 8)},
        {8, "File"},
        {9, "b"},
        {10, be(512, 8)},
        {11, "No"},
        {12, be(1024, 4)},
        {14, "DontUpdateRefcounts"},
        {16, "Yes"},
        {17, "No"},
        {18, be(0x2345, 4)},
        {19, "No"},
        {20, be(0xFF, 4)},
        {21, "No"},
        {22, "No"}}},
      {"file to BLOB, no target description",
       &file_to_blob,
       {{1, "File"},
        {2, "/root/c"},
        {3, be(0, 8)},
        {4, be(0, 8)},
        {5, "No"},
        {6, be(512, 4)},
        {7, be(ZN_WRITE_FILE_NO_TIME_CHECK, 8)},
        {8, "BLOB"},
        {10, be(0, 8)},
        {11, "No"},
        {12, be(0, 4)},
        {15, "DontCompress"},
        {16, "No"},
        {17, "Yes"},
        {18, be(0, 4)},
        {19, "Yes"},
        {20, be(0, 4)},
        {21, "Yes"},
        {22, "Yes"}}},
      {"BLOB to file",
       &blob_to_file,
       {{1, "BLOB"},
        {2, tag},
        {3, be(0, 8)},
        {4, be(0, 8)},
        {5, "No"},
        {6, be(512, 4)},
        {7, be(ZN_WRITE_FILE_NO_TIME_CHECK, 8)},
        {8, "File"},
        {9, "d"},
        {10, be(0, 8)},
        {11, "No"},
        {12, be(512, 4)},
        {16, "No"},
        {17, "No"},
        {18, be(0, 4)},
        {19, "No"},
        {20, be(0, 4)},
        {21, "No"},
        {22, "No"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a BLOB target is answered with a tag, on channel 3; for a file target the result must
    // stay empty.
    Scripted server({0, "", 3, c.request->target_kind == ZN_REPLICATE_KIND_BLOB ? tag : "", 0});
    std::string result;
    EXPECT_EQ(
        text_of(zn_trans_replicate_blob_v2_client(server.client(), *c.request, &result, nullptr)),
        "");
    EXPECT_EQ(result, c.request->target_kind == ZN_REPLICATE_KIND_BLOB ? tag : "");
    Channels expected = c.expected;
    expected[0] = "ReplicateBLOBV2";
    EXPECT_EQ(server.request(), expected);
  }
}

TEST_F(ReplicateClient, V2ObservedValuesAndErrors) {
  zn_replicate_v2_request request;
  request.source.path = "/root/a";
  request.target.path = "b";
  {
    // The values come on channel 4 here, and the call passes a null result string, which the
    // client has to accept.
    Scripted server({0, "", 3, "", 4});
    EXPECT_EQ(
        text_of(zn_trans_replicate_blob_v2_client(server.client(), request, nullptr, observe)), "");
    EXPECT_EQ(server.request()[13], "RequestObservation");
    EXPECT_EQ(value_of(observe, "Actual Tx (bytes)"), "4096");
  }
  // The same request is sent again on a new connection, this time without an observation object,
  // and the error must come back with its code and text unchanged.
  Scripted server({7, "ZNP3 has been removed and can no longer be selected.", 2, "", 0});
  EXPECT_EQ(text_of(zn_trans_replicate_blob_v2_client(server.client(), request, nullptr, nullptr)),
            "7: ZNP3 has been removed and can no longer be selected.");
  server.request();
}

// A connection that negotiated fewer channels than the request needs is
// refused before anything is sent.
TEST_F(ReplicateClient, V2NeedsTwentyThreeChannels) {
  // Used without Scripted so that the channel count stays at the 16 named in the expected message.
  Served served([](transact_t*) { return ZN_TRANS_CLOSE; });
  zn_replicate_v2_request request;
  EXPECT_EQ(text_of(zn_trans_replicate_blob_v2_client(served.client(), request, nullptr, nullptr)),
            "7: ReplicateBLOBV2 needs 23 channels; the connection has 16.");
  served.finish();
}

}  // namespace zn_trans_replicate_test
