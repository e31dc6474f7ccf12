// The ZNP4 target (handler, target loop, menu server and tag server)
// against a scripted source over a connected transaction package, with the
// fake engine's parsed side behind a session: what is asked for, what is
// stored, what each reply says, and that refused input stores nothing and
// leaves the connection serving.
#include "zarnel/znp4/zn_znp4_target.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "halvex/datapath/hx_compress.h"
#include "halvex/datapath/hx_signature.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/parse/zn_meta_data.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open_server.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"
#include "testsupport/test_size.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_target_test {

namespace w = zn_znp4_scripted;
using zn_session_testing::CapturedLog;
using zn_znp4_target_testing::md5;

// A plain data blocklet and its menu entry.
struct blk {
  std::string data;
  w::entry e;
};
blk data_blocklet(const std::string& data) {
  blk b;
  b.data = data;
  b.e.hash = md5(data);
  b.e.length = static_cast<u32>(data.size());
  b.e.second = b.e.length;
  return b;
}
std::string bytes_of(char c, size_t n, int salt = 0) {
  std::string s(n, c);
  for (size_t i = 0; i < n; i += 7) s[i] = static_cast<char>(c + salt + i / 7);
  return s;
}

class Znp4Target : public zn_znp4_target_testing::TargetTest {
 protected:
  // 402 (version 5 unless told) and the name; checks the greeting and 401.
  static void open(transact_t* t, u16 version = 5) {
    w::client_version(t, 0, version);
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    EXPECT_EQ(w::greeting(t), "ZNP4Server_V" + std::to_string(std::min<u16>(version, 5)));
    const w::configuration c = w::server_configuration(t);
    EXPECT_EQ(c.length, 12u);
    EXPECT_EQ(c.pending, 6u);
    EXPECT_EQ(c.menu_count, 1024u);
    EXPECT_EQ(c.header_version, 2u);
  }
  // Answers a blocklet request with the data of `have` (by hash).
  static void serve(transact_t* t, u32 version, const w::blocklet_request& r,
                    const std::vector<blk>& have) {
    for (const std::string& h : r.hashes) {
      for (const blk& b : have) {
        if (b.e.hash == h) {
          w::blocklet_reply(t, version, 0, b.e, b.data);
          break;
        }
      }
    }
  }
  // A whole store of `blocklets` in one menu with finish; the reply.
  static w::menu_reply store_all(transact_t* t, const std::vector<blk>& blocklets,
                                 const std::string& tag = "") {
    std::vector<w::entry> entries;
    u64 length = 0;
    for (const blk& b : blocklets) {
      entries.push_back(b.e);
      length += b.e.second;
    }
    w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, length, tag, entries);
    while (w::await_reply(t) == 5) serve(t, 5, w::read_blocklet_request(t), blocklets);
    return w::read_menu_reply(t);
  }
};

// ------------------------------------------------------------------ stores

// Menus, then a tag menu, then an empty finish menu: data is asked for
// only where the store lacks it, the tag settles at the tag menu and
// comes back again at the finish.
TEST_F(Znp4Target, MenusThenTagThenFinish) {
  const blk a = data_blocklet(bytes_of('a', 3000)), b = data_blocklet(bytes_of('b', 2000)),
            c = data_blocklet(bytes_of('c', 1000));
  std::vector<w::blocklet_request> requests;
  std::vector<w::menu_reply> replies;
  const std::vector<int> results = run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE, 0, 5000, "", {a.e, b.e});
    requests.push_back(w::read_blocklet_request(t));
    serve(t, 5, requests.back(), {a, b});
    replies.push_back(w::read_menu_reply(t));
    w::menu(t, 5, w::STORE | w::TAG, 2, 9000, "", {c.e, a.e});
    requests.push_back(w::read_blocklet_request(t));
    serve(t, 5, requests.back(), {c});
    replies.push_back(w::read_menu_reply(t));
    w::menu(t, 5, w::STORE | w::FINISH, 4, 9000, "", {});
    replies.push_back(w::read_menu_reply(t));
    w::finish(t);
  });
  EXPECT_EQ(results, std::vector<int>{ZN_TRANS_DONE});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, 203u);
  EXPECT_EQ(requests[0].hashes, (std::vector<std::string>{a.e.hash, b.e.hash}));
  EXPECT_EQ(requests[1].hashes, std::vector<std::string>{c.e.hash});
  ASSERT_EQ(replies.size(), 3u);
  const std::string tag = zn::fake_store_engine::tag_of(a.data + b.data + c.data + a.data);
  EXPECT_EQ(replies[0].error, "");
  EXPECT_EQ(replies[0].present, (std::vector<u8>{0, 0}));
  EXPECT_EQ(replies[0].tag, "");
  EXPECT_EQ(replies[1].first, 2u);
  EXPECT_EQ(replies[1].present, (std::vector<u8>{0, 1}));
  EXPECT_EQ(replies[1].clusters, (std::vector<u64>{0, 1}));
  EXPECT_EQ(replies[1].tag, tag);
  EXPECT_EQ(replies[1].flags, 0);
  EXPECT_EQ(replies[2].flags, 1);
  EXPECT_EQ(replies[2].tag, tag);
  EXPECT_EQ(replies[2].input, 9000u);
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(tag, &stored));
  EXPECT_TRUE(stored.data == a.data + b.data + c.data + a.data);
  EXPECT_EQ(parsed.counts().finishes, 1);
}

// With room for one menu only, a second menu waits on channel 4 while the
// first awaits its data: the loop sleeps in its wait instead of turning.
TEST_F(Znp4Target, AFullQueueWaits) {
  std::vector<blk> blocklets;
  for (int i = 0; i < 6; i++) blocklets.push_back(data_blocklet(bytes_of('k', 4000, i)));
  zn_znp4_menu_server_counts counts;
  u64 es = 1;
  hx_test::CsPair pair;
  {
    hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
      tr_wait_eoc_x(t, 0);
      char word[ZN_TRANS_WORD_SIZE];
      zn_trans_read_word_x(t, 0, word);
      tr_write_string_eoc_x(t, 0, "ZNP4Server_V5");
      tr_reset_channel(t, 0);
      es = zn_znp4_replicate_target(link, t, 0, zn_znp4_store_options{}, 5, nullptr, nullptr,
                                    log.get(), &counts);
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
    transact_t* t = tr_create(pair.client());
    tr_set_channel_count(t, 32);
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    w::greeting(t);
    w::menu(t, 5, w::OPEN | w::STORE, 0, 12000, "",
            {blocklets[0].e, blocklets[1].e, blocklets[2].e});
    w::menu(t, 5, w::STORE | w::FINISH, 3, 24000, "",
            {blocklets[3].e, blocklets[4].e, blocklets[5].e});
    const w::blocklet_request first = w::read_blocklet_request(t);
    // The second menu is not read while the first is queued.
    EXPECT_EQ(tr_bytes_available(t, 5), 0u);
    serve(t, 5, first, blocklets);
    EXPECT_EQ(w::read_menu_reply(t).error, "");
    serve(t, 5, w::read_blocklet_request(t), blocklets);
    EXPECT_EQ(w::read_menu_reply(t).error, "");
    w::finish(t);
    tr_destroy(t);
    peer.join();
  }
  EXPECT_EQ(es, 0u);
  EXPECT_EQ(counts.menus, 2u);
  // A turn per message or parcel at most, not one per poll.
  EXPECT_LT(counts.runs, 40u);
}

// A menu without the store flag only asks what the store holds: it is
// answered at once, even with the finish flag, and nothing is queued.
TEST_F(Znp4Target, AQuestionIsAnsweredAtOnce) {
  const blk x = data_blocklet(bytes_of('x', 1500)), y = data_blocklet(bytes_of('y', 900));
  w::menu_reply answer, stored;
  run([&](transact_t* t) {
    open(t);
    store_all(t, {x});
    w::finish(t);
    open(t);
    w::menu(t, 5, w::FINISH, 0, 2400, "", {x.e, y.e});
    answer = w::read_menu_reply(t);
    EXPECT_EQ(tr_bytes_available(t, 5), 0u);
    stored = store_all(t, {y});
    w::finish(t);
  });
  EXPECT_EQ(answer.error, "");
  EXPECT_EQ(answer.flags, 0);
  EXPECT_EQ(answer.present, (std::vector<u8>{1, 0}));
  EXPECT_EQ(answer.tag, "");
  EXPECT_EQ(stored.error, "");
  EXPECT_EQ(parsed.counts().finishes, 2);
}

// A source that stops sending is given up after the virtual server's
// TimeoutMillisecs: 10032, and the connection is closed.
TEST_F(Znp4Target, ASilentSourceTimesOut) {
  link.timeout_ms = 300;
  const blk a = data_blocklet(bytes_of('a', 3000));
  std::promise<void> given_up;
  after = [&](int) { given_up.set_value(); };
  const std::vector<int> results = run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE, 0, 3000, "", {a.e});
    w::read_blocklet_request(t);
    given_up.get_future().wait();  // sends nothing until the server gave up
  });
  EXPECT_EQ(results, std::vector<int>{ZN_TRANS_CLOSE});
  EXPECT_NE(log.text().find("Timeout waiting for ZNP4 input after 300 ms."), std::string::npos);
  EXPECT_EQ(parsed.counts().finishes, 0);
  EXPECT_EQ(parsed.counts().cancels, 1);
}

// The parsed store's options: skip compaction from the client's options;
// skip compression and skipped filter from them at version 5, from the
// first stored menu below it.
TEST_F(Znp4Target, StoreOptionsFromTheClientOrTheMenu) {
  const struct {
    u16 version;
    u32 options;
    u16 menu_flags;
    bool compaction, compression, skipped;
  } rows[] = {
      {5, 7, 0, true, true, true},
      {5, 0, w::SKIP_COMPRESSION | 32, false, false, false},
      {4, 7, 0, true, false, false},
      {4, 0, w::SKIP_COMPRESSION | 32, false, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.version) + " " + std::to_string(r.options));
    run([&](transact_t* t) {
      w::client_version(t, r.options, r.version);
      tr_write_string_eoc_x(t, 0, "ZNP4Server");
      w::greeting(t);
      w::server_configuration(t);
      w::menu(t, r.version, w::OPEN | w::STORE | w::FINISH | r.menu_flags, 0, 0, "", {});
      EXPECT_EQ(w::read_menu_reply(t).error, "");
      w::finish(t);
    });
    const zn::parsed_store_options o = parsed.counts().last_options;
    EXPECT_EQ(o.skip_compaction, r.compaction);
    EXPECT_EQ(o.skip_compression, r.compression);
    EXPECT_EQ(o.skipped_filter, r.skipped);
    EXPECT_EQ(o.initial_reference_count, 1u);
  }
}

// A finish without data stores the empty BLOB and gives its tag.
TEST_F(Znp4Target, FinishWithoutData) {
  w::menu_reply reply;
  run([&](transact_t* t) {
    open(t);
    reply = store_all(t, {});
    w::finish(t);
  });
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.flags, 1);
  EXPECT_EQ(reply.tag, zn::fake_store_engine::tag_of(""));
  EXPECT_EQ(parsed.counts().finishes, 1);
}

// Two menus queued at once with one blocklet in common: only the first
// asks for its data, the second stores it by hash.
TEST_F(Znp4Target, ABlockletInTwoQueuedMenusIsAskedForOnce) {
  const blk x = data_blocklet(bytes_of('x', 1500)), y = data_blocklet(bytes_of('y', 900)),
            z = data_blocklet(bytes_of('z', 700));
  w::blocklet_request first, second;
  w::menu_reply r1, r2;
  run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE, 0, 2400, "", {x.e, y.e});
    w::menu(t, 5, w::STORE | w::FINISH, 2, 4600, "", {x.e, z.e});
    first = w::read_blocklet_request(t);
    second = w::read_blocklet_request(t);
    serve(t, 5, first, {x, y});
    serve(t, 5, second, {z});
    r1 = w::read_menu_reply(t);
    r2 = w::read_menu_reply(t);
    w::finish(t);
  });
  EXPECT_EQ(first.hashes, (std::vector<std::string>{x.e.hash, y.e.hash}));
  EXPECT_EQ(second.hashes, std::vector<std::string>{z.e.hash});
  EXPECT_EQ(r2.error, "");
  EXPECT_EQ(r2.present, (std::vector<u8>{1, 0}));
  EXPECT_EQ(r2.clusters, (std::vector<u64>{0, 0}));
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(r2.tag, &stored));
  EXPECT_TRUE(stored.data == x.data + y.data + x.data + z.data);
}

// The store loses a blocklet the match promised: the target reads and
// drops the reply already on its way, asks again for everything it still
// needs, and stores the BLOB whole.
TEST_F(Znp4Target, RetryAfterAHashIsNotFound) {
  const blk x = data_blocklet(bytes_of('x', 1500)), y = data_blocklet(bytes_of('y', 900));
  run([&](transact_t* t) {  // x is held
    open(t);
    store_all(t, {x});
    w::finish(t);
  });
  auto lost = std::make_shared<std::atomic<int>>(1);
  zn::fake_parsed_script script;
  script.not_found = [lost](const zn_parsed_blocklet&) { return lost->fetch_sub(1) > 0; };
  parsed.set_script(script);
  w::blocklet_request first, again;
  w::menu_reply reply;
  run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 2400, "", {x.e, y.e});
    first = w::read_blocklet_request(t);
    serve(t, 5, first, {x, y});
    again = w::read_blocklet_request(t);
    serve(t, 5, again, {x, y});
    reply = w::read_menu_reply(t);
    w::finish(t);
  });
  EXPECT_EQ(first.hashes, std::vector<std::string>{y.e.hash});
  EXPECT_EQ(again.hashes, (std::vector<std::string>{x.e.hash, y.e.hash}));
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.present, (std::vector<u8>{0, 0}));
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(reply.tag, &stored));
  EXPECT_TRUE(stored.data == x.data + y.data);
  EXPECT_NE(log.text().find("Replicating by hash failed. Requesting data. Retrying."),
            std::string::npos);
}

// A cancel while data is awaited: {302, 0}, nothing stored, a parsed
// store opened for it cancelled, and the connection serves the next store.
TEST_F(Znp4Target, CancelDropsTheStoreAndTheConnectionGoesOn) {
  const blk a = data_blocklet(bytes_of('a', 3000));
  u64 command = 0, length = 1;
  w::menu_reply next;
  const std::vector<int> results = run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE, 0, 3000, "", {a.e});
    w::read_blocklet_request(t);
    w::cancel(t);
    command = w::get(t, 4, 4);
    length = w::get(t, 4, 4);
    w::finish(t);
    open(t);
    next = store_all(t, {a});
    w::finish(t);
  });
  EXPECT_EQ(command, 302u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(results, (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE}));
  EXPECT_EQ(next.error, "");
  // The store opens when its menu is first processed; with parcels read
  // ahead the cancel may be taken in before that, and then nothing was
  // opened to cancel. Either way what was opened and not finished was
  // cancelled.
  const zn::fake_parsed_counts counts = parsed.counts();
  EXPECT_EQ(counts.finishes, 1);
  EXPECT_LE(counts.cancels, 1);
  EXPECT_EQ(counts.stores - counts.finishes, counts.cancels);
}

// A stitched range of a stored BLOB, then a menu: the BLOB is the range
// followed by the menu's data.
TEST_F(Znp4Target, StitchThenMenu) {
  const std::string source = bytes_of('s', 5000, 3);
  const std::string source_tag = engine.put_blob(source);
  const blk a = data_blocklet(bytes_of('a', 700));
  w::stitch_reply stitched;
  w::menu_reply reply;
  run([&](transact_t* t) {
    open(t);
    w::stitch(t, 0, source_tag, 10, 1000);
    stitched = w::read_stitch_reply(t);
    w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 1700, "", {a.e});
    serve(t, 5, w::read_blocklet_request(t), {a});
    reply = w::read_menu_reply(t);
    w::finish(t);
  });
  EXPECT_EQ(stitched.error, "");
  EXPECT_EQ(stitched.length, 1000u);
  EXPECT_EQ(reply.error, "");
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(reply.tag, &stored));
  EXPECT_TRUE(stored.data == source.substr(10, 1000) + a.data);
}

// A stitch while a menu still waits for its data would land before that
// menu's blocklets: refused (10031), and the store goes on unchanged.
TEST_F(Znp4Target, AStitchWhileMenusArePendingIsRefused) {
  const std::string source_tag = engine.put_blob(bytes_of('s', 5000, 3));
  const blk a = data_blocklet(bytes_of('a', 700));
  w::stitch_reply stitched;
  w::menu_reply reply;
  run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE, 0, 700, "", {a.e});
    const w::blocklet_request request = w::read_blocklet_request(t);
    w::stitch(t, 0, source_tag, 0, 100);
    stitched = w::read_stitch_reply(t);
    serve(t, 5, request, {a});
    EXPECT_EQ(w::read_menu_reply(t).error, "");
    w::menu(t, 5, w::STORE | w::FINISH, 1, 700, "", {});
    reply = w::read_menu_reply(t);
    w::finish(t);
  });
  EXPECT_EQ(stitched.error, "10031: Stitch request while menus are pending.");
  EXPECT_EQ(stitched.length, 0u);
  EXPECT_EQ(reply.error, "");
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(reply.tag, &stored));
  EXPECT_TRUE(stored.data == a.data);
}

// With BLOBTag "Hash" the tag is the source's digest of the data: a
// stitched range is refused with code 7, and the source's tag must be that
// of the stored data.
TEST_F(Znp4Target, HashTagsRefuseStitchAndCheckTheSourcesTag) {
  zn_settings_set_integer(pool->settings(), ZN_SETTING_BLOBTag, 0);
  const std::string source_tag = engine.put_blob(bytes_of('s', 5000));
  const blk a = data_blocklet(bytes_of('a', 700));
  w::stitch_reply stitched;
  w::menu_reply right, wrong;
  run([&](transact_t* t) {
    open(t);
    w::stitch(t, 0, source_tag, 0, 100);
    stitched = w::read_stitch_reply(t);
    right = store_all(t, {a}, zn::fake_store_engine::tag_of(a.data));
    w::finish(t);
    open(t);
    wrong = store_all(t, {a}, zn::fake_store_engine::tag_of("other"));
    w::cancel(t);
    w::get(t, 4, 8);
    w::finish(t);
  });
  EXPECT_EQ(stitched.error.substr(0, 3), "7: ");
  EXPECT_EQ(right.error, "");
  EXPECT_EQ(right.tag, zn::fake_store_engine::tag_of(a.data));
  EXPECT_NE(wrong.error.find("Unexpected BLOB tag."), std::string::npos) << wrong.error;
  EXPECT_EQ(wrong.flags, 0);
  EXPECT_EQ(wrong.tag, "");
  EXPECT_EQ(parsed.counts().finishes, 1);
}

// A source that sends no 402 speaks version 2: 101, 201 and 202, entries
// counted 2 more than their bytes.
TEST_F(Znp4Target, AVersion2Source) {
  const blk a = data_blocklet(bytes_of('a', 1200)), b = data_blocklet(bytes_of('b', 800));
  w::blocklet_request request;
  w::menu_reply reply;
  run([&](transact_t* t) {
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    EXPECT_EQ(w::greeting(t), "ZNP4Server_V2");
    w::server_configuration(t);
    w::menu(t, 2, w::OPEN | w::STORE | w::FINISH, 0, 2000, "", {a.e, b.e});
    request = w::read_blocklet_request(t);
    serve(t, 2, request, {a, b});
    reply = w::read_menu_reply(t);
    w::finish(t);
  });
  EXPECT_EQ(request.command, 201u);
  EXPECT_EQ(reply.error, "");
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(reply.tag, &stored));
  EXPECT_TRUE(stored.data == a.data + b.data);
}

// A client offering a later version is greeted with 5; a 402 of 3 bytes,
// or one offering version 1, gets "Cancelled" and the connection goes on.
TEST_F(Znp4Target, GreetingVersions) {
  std::string cancelled, too_old;
  const std::vector<int> results = run([&](transact_t* t) {
    open(t, 9);
    store_all(t, {});
    w::finish(t);
    w::send(t, 6, 402, 3, {0, 0, 0});
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    cancelled = w::greeting(t);
    w::finish(t);
    w::client_version(t, 0, 1);  // no such version
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    too_old = w::greeting(t);
    w::finish(t);
  });
  EXPECT_EQ(cancelled, "Cancelled");
  EXPECT_EQ(too_old, "Cancelled");
  EXPECT_EQ(results, (std::vector<int>{ZN_TRANS_DONE, ZN_TRANS_DONE_STAY, ZN_TRANS_DONE_STAY}));
  EXPECT_NE(log.text().find("The package size 3 is too small. Should at least be 4."),
            std::string::npos);
}

// ------------------------------------------------------------------ tag server

struct tag_case {
  const char* name;
  u32 version;
  i64 update;         // UpdateReplicatedBlobReferenceCounts
  i64 defer;          // ReplicateDeferBlobTreeFlush: the store keeps the increment
  bool corrupt;       // the held BLOB is marked corrupt
  int which;          // 0 the held BLOB's tag, 1 an unknown tag, 2 the empty data's tag, 3 none
  u64 length;         // the request's BLOB length
  u16 result;         // expected
  u64 references;     // of the held BLOB afterwards
  bool empty_stored;  // the empty BLOB was stored
  int handler;        // expected handler result
};

TEST_F(Znp4Target, TagRequests) {
  const tag_case cases[] = {
      {"count 3 at version 5", 5, 1, 0, false, 0, 4000, 5, 4, false, ZN_TRANS_DONE},
      {"count 3, flush deferred", 5, 1, 1, false, 0, 4000, 5, 4, false, ZN_TRANS_DONE},
      {"count 3, updates off", 5, 0, 0, false, 0, 4000, 6, 1, false, ZN_TRANS_DONE},
      {"count 3 at version 3", 3, 1, 0, false, 0, 4000, 1, 4, false, ZN_TRANS_DONE},
      {"corrupt BLOB", 5, 1, 0, true, 0, 4000, 3, 1, false, ZN_TRANS_DONE_STAY},
      {"unknown tag", 5, 1, 0, false, 1, 1, 2, 1, false, ZN_TRANS_DONE_STAY},
      {"unknown tag, flush deferred", 5, 1, 1, false, 1, 1, 2, 1, false, ZN_TRANS_DONE_STAY},
      {"unknown tag, length 0", 5, 1, 0, false, 1, 0, 2, 1, false, ZN_TRANS_DONE_STAY},
      {"empty data's tag, length 0", 5, 1, 0, false, 2, 0, 5, 1, true, ZN_TRANS_DONE},
      {"no tag", 5, 1, 0, false, 3, 0, 4, 1, false, ZN_TRANS_DONE_STAY},
  };
  for (const tag_case& c : cases) {
    SCOPED_TRACE(c.name);
    zn::fake_store_engine fresh;
    zn::fake_parsed_side side(&fresh);
    zn::pool_port* p = nullptr;
    zn::session_port* s = nullptr;
    ASSERT_EQ(fresh.create_pool("/stores/tags", nullptr, &p), 0u);
    ASSERT_EQ(p->open(0, 0, nullptr), 0u);
    ASSERT_EQ(p->begin_session(nullptr, &s), 0u);
    zn_settings_set_integer(p->settings(), ZN_SETTING_UpdateReplicatedBlobReferenceCounts,
                            c.update);
    zn_settings_set_integer(p->settings(), ZN_SETTING_ReplicateDeferBlobTreeFlush, c.defer);
    const std::string held = fresh.put_blob(bytes_of('h', 4000));
    if (c.corrupt) fresh.mark_corrupt(held);
    const std::string empty = md5("");
    const std::string tags[] = {held, md5("unknown"), empty, ""};
    const std::string asked = tags[c.which];
    const zn_znp4_server_link kept = link;
    link.session = s;
    link.settings = p->settings();
    w::tag_reply reply;
    const std::vector<int> results = run([&](transact_t* t) {
      open(t, static_cast<u16>(c.version));
      w::tag_request(t, 0, asked, c.length, 3);
      reply = w::read_tag_reply(t);
      w::finish(t);
    });
    link = kept;
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.tag, asked);
    if (c.result == 4) {
      EXPECT_EQ(reply.error.substr(0, 7), "10031: ");
    }
    EXPECT_EQ(results, std::vector<int>{c.handler});
    zn::fake_blob b;
    ASSERT_TRUE(fresh.get_blob(held, &b));
    EXPECT_EQ(b.references, c.references);
    EXPECT_EQ(fresh.get_blob(empty, &b), c.empty_stored);
    // The deferral reaches the store as its keep flag; the store logs
    // nothing of its own (this server writes the "Replicated" line).
    EXPECT_EQ(side.counts().last_keep, c.defer == 1);
    EXPECT_FALSE(side.counts().last_log_increment);
    EXPECT_EQ(s->end(), 0u);
    EXPECT_EQ(p->close(false, nullptr), 0u);
    p->destroy();
  }
}

// ------------------------------------------------------------------ hostile input

// A compressed block of `plain` in the blocklets' compressed form (the
// length as u32 little-endian, then the bytes).
std::string compressed_form(const std::string& plain) {
  std::string in(4, '\0');
  for (int i = 0; i < 4; i++) in[i] = static_cast<char>(plain.size() >> (8 * i));
  in += plain;
  std::string out(in.size() + 256, '\0');
  u64 n = 0;
  EXPECT_EQ(compress_compress_this(7, 2, in.data(), in.size(), out.data(), out.size(), &n), 0u);
  out.resize(n);
  return out;
}

// One serialised meta-data record at `offset`.
std::string meta_record(u64 offset, const std::string& header) {
  zn_meta_data r;
  std::string bytes = header;
  zn_meta_data_initialise(&r, 3, 1, 0, offset, reinterpret_cast<u8*>(bytes.data()), bytes.size());
  std::string out(ZN_META_DATA_HEADER_SIZE + header.size(), '\0');
  zn_meta_data_serialise(&r, reinterpret_cast<u8*>(out.data()), out.size());
  return out;
}

struct hostile_case {
  const char* name;
  // Sends the hostile part after open; returns the reply to check.
  std::function<w::menu_reply(transact_t*)> act;
  const char* error;  // expected in the reply's error
  // What the source does next: 0 nothing (after 10021 it sends no cancel),
  // 1 a cancel, answered; 2 a cancel that the target, which could not
  // read the refused message to its end, no longer reads.
  int cancel;
};

// Replies are read a batch ahead and checked on the workers while the
// batch before them is stored. A damaged blocklet fails the menu at its
// turn, whether it lies in the first batch or in one read ahead: every
// blocklet before it is stored, none after, and the error reaches the
// source. A cancel that comes while a batch is checked ahead is answered
// and stores nothing more. Either way the connection stores the next BLOB;
// one worker (nothing read ahead) ends alike.
TEST_F(Znp4Target, BatchesReadAheadFailAndCancelInTurn) {
  constexpr int kCount = 200;  // blocklets of the menu: batches of 64 and more
  struct Case {
    u32 workers;
    int damaged;       // the blocklet sent with wrong bytes, or -1
    int cancel_after;  // replies sent before a cancel, or -1: all of them
  };
  const Case cases[] = {{4, 100, -1}, {1, 100, -1}, {4, 3, -1},
                        {4, 199, -1}, {4, -1, 150}, {1, -1, 150}};
  int salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, damaged " << c.damaged
                                    << ", cancel after " << c.cancel_after);
    link.verify_workers = c.workers;
    const size_t first_add = parsed.adds().size();
    const zn::fake_parsed_counts before = parsed.counts();
    std::vector<blk> blocklets;
    std::vector<w::entry> entries;
    u64 length = 0;
    for (int i = 0; i < kCount; i++) {
      blocklets.push_back(data_blocklet(bytes_of('b', 900 + i, ++salt * 1000)));
      entries.push_back(blocklets.back().e);
      length += blocklets.back().e.second;
    }
    const blk next = data_blocklet(bytes_of('n', 2000, ++salt * 1000));
    w::menu_reply reply, after;
    u64 cancel_reply = 0;
    const std::vector<int> results = run([&](transact_t* t) {
      open(t);
      w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, length, "", entries);
      const w::blocklet_request request = w::read_blocklet_request(t);
      ASSERT_EQ(request.hashes.size(), static_cast<size_t>(kCount));
      const int sent = c.cancel_after < 0 ? kCount : c.cancel_after;
      for (int i = 0; i < sent; i++) {
        std::string data = blocklets[i].data;
        if (i == c.damaged) data[data.size() / 2] ^= 0x5A;
        w::blocklet_reply(t, 5, 0, blocklets[i].e, data);
      }
      tr_flush_x(t, 5);
      if (c.cancel_after < 0) {
        // Content that does not match its hash (10021) ends the transfer:
        // the target waits for no cancel.
        reply = w::read_menu_reply(t);
      } else {
        w::cancel(t);
        cancel_reply = w::get(t, 4, 4);
        w::get(t, 4, 4);
      }
      w::finish(t);
      open(t);
      after = store_all(t, {next});
      w::finish(t);
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], c.damaged >= 0 ? ZN_TRANS_DONE_STAY : ZN_TRANS_DONE);
    EXPECT_EQ(results[1], ZN_TRANS_DONE);
    EXPECT_EQ(cancel_reply, c.cancel_after < 0 ? 0u : 302u);
    EXPECT_EQ(after.error, "");
    int stored = 0;
    const std::vector<zn::fake_parsed_add> adds = parsed.adds();
    for (size_t k = first_add; k < adds.size(); k++) {
      const zn::fake_parsed_add& add = adds[k];
      if (add.kind == zn::fake_parsed_add::by_hash) continue;
      EXPECT_EQ(md5(add.data), add.key.substr(0, 16));
      if (add.data != next.data) stored++;
    }
    const zn::fake_parsed_counts counts = parsed.counts();
    EXPECT_EQ(counts.finishes - before.finishes, 1) << "only the next BLOB";
    EXPECT_EQ((counts.stores - before.stores) - (counts.finishes - before.finishes),
              counts.cancels - before.cancels);
    if (c.damaged >= 0) {
      EXPECT_NE(reply.error.find("Blocklet hash or CRC does not match contents."),
                std::string::npos)
          << reply.error;
      EXPECT_EQ(stored, c.damaged);
    } else {
      EXPECT_LE(stored, c.cancel_after);
    }
  }
}

// A menu that enables compressed blocklets gets requests with bit 2; a
// blocklet sent compressed is decompressed, checked and stored plain.
TEST_F(Znp4Target, CompressedBlockletsAreCheckedAndStored) {
  const blk a = data_blocklet(std::string(6000, 'q'));
  const std::string block = compressed_form(a.data);
  ASSERT_LT(block.size(), a.data.size());
  w::blocklet_request request;
  w::menu_reply reply;
  run([&](transact_t* t) {
    open(t);
    w::menu(t, 5, w::OPEN | w::STORE | w::FINISH | w::COMPRESSED, 0, 6000, "", {a.e});
    request = w::read_blocklet_request(t);
    w::entry e = a.e;
    e.flags = 4;
    e.compressed_length = static_cast<u32>(block.size());
    w::blocklet_reply(t, 5, 0, e, block);
    reply = w::read_menu_reply(t);
    w::finish(t);
  });
  EXPECT_EQ(request.flags & 4, 4);
  EXPECT_EQ(reply.error, "");
  zn::fake_blob stored;
  ASSERT_TRUE(engine.get_blob(reply.tag, &stored));
  EXPECT_TRUE(stored.data == a.data);
}

// Each refused menu stores nothing, and the same connection then stores a
// BLOB normally.
TEST_F(Znp4Target, HostileMenusStoreNothing) {
  blk a;  // a new blocklet for every case, so that the store never holds it
  int salt = 0;
  const std::string zeros(2000, '\0');
  const hostile_case cases[] = {
      {"hash wider than 32",
       [&](transact_t* t) {
         w::entry e = a.e;
         e.hash = std::string(33, 'h');
         w::menu(t, 5, w::OPEN | w::STORE, 0, 2000, "", {e});
         return w::read_menu_reply(t);
       },
       "10031", 2},
      {"hash width not the pool's",
       [&](transact_t* t) {
         w::entry e = a.e;
         e.hash = std::string(20, 'h');
         w::menu(t, 5, w::OPEN | w::STORE, 0, 2000, "", {e});
         return w::read_menu_reply(t);
       },
       "Incorrect hash length.", 1},
      {"finish and tag together",
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH | w::TAG, 0, 0, "", {});
         return w::read_menu_reply(t);
       },
       "10031", 2},
      {"count above the payload",
       [&](transact_t* t) {
         w::bytes b;
         w::be(&b, w::OPEN | w::STORE, 2);
         w::be(&b, 0, 4);
         w::be(&b, 30000, 4);
         w::be(&b, 0, 8);
         b.push_back(0);
         w::send(t, 4, 104, b.size(), b);
         return w::read_menu_reply(t);
       },
       "10031", 2},
      {"a menu after the tag menu",
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE | w::TAG, 0, 0, "", {});
         w::read_menu_reply(t);
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 0, "", {});
         return w::read_menu_reply(t);
       },
       "Server stream is tagged.", 1},
      {"another blocklet sent",
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 2000, "", {a.e});
         w::read_blocklet_request(t);
         const blk other = data_blocklet(bytes_of('o', 2000));
         w::blocklet_reply(t, 5, 0, other.e, other.data);
         return w::read_menu_reply(t);
       },
       "Incompatible hashes during replicate.", 1},
      {"data not hashing to the hash",
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 2000, "", {a.e});
         w::read_blocklet_request(t);
         w::blocklet_reply(t, 5, 0, a.e, bytes_of('a', 2000, 1));
         return w::read_menu_reply(t);
       },
       "10021: Blocklet hash or CRC does not match contents.", 0},
      {"compressed data of other bytes (a valid block)",
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH | w::COMPRESSED, 0, 2000, "", {a.e});
         w::read_blocklet_request(t);
         const std::string block = compressed_form(zeros);
         w::entry e = a.e;
         e.flags = 4;
         e.compressed_length = static_cast<u32>(block.size());
         w::blocklet_reply(t, 5, 0, e, block);
         return w::read_menu_reply(t);
       },
       "10021: Blocklet hash or CRC does not match contents.", 0},
      {"meta-data outside the BLOB",
       [&](transact_t* t) {
         const std::string records = meta_record(1000000, "header");
         w::entry e;
         e.hash = md5(records);
         e.length = static_cast<u32>(records.size());
         e.second = 6;
         e.flags = 2;
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 2000, "", {e, a.e});
         w::read_blocklet_request(t);
         w::blocklet_reply(t, 5, 0, e, records);
         return w::read_menu_reply(t);
       },
       "10021: Blocklet hash or CRC does not match contents.", 0},
      {"meta-data past the end of the BLOB stored",
       [&](transact_t* t) {
         const std::string records = meta_record(50000, "header");
         w::entry e;
         e.hash = md5(records);
         e.length = static_cast<u32>(records.size());
         e.second = 6;
         e.flags = 2;
         const blk meta{records, e};
         w::menu(t, 5, w::OPEN | w::STORE, 0, 100000, "", {e, a.e});
         serve(t, 5, w::read_blocklet_request(t), {meta, a});
         EXPECT_EQ(w::read_menu_reply(t).error, "");
         w::menu(t, 5, w::STORE | w::FINISH, 2, 2000, "", {});
         return w::read_menu_reply(t);
       },
       "Meta-data reaches past the 2000 bytes stored.", 1},
      {"data longer than the receive buffer",
       [&](transact_t* t) {
         const blk big = data_blocklet(bytes_of('b', 40000, salt));
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 40000, "", {big.e});
         serve(t, 5, w::read_blocklet_request(t), {big});
         return w::read_menu_reply(t);
       },
       "Replication settings mismatch", 1},
      {"finish with another length",
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 2001, "", {a.e});
         serve(t, 5, w::read_blocklet_request(t), {a});
         return w::read_menu_reply(t);
       },
       "Unexpected BLOB length.", 1},
  };
  for (const hostile_case& c : cases) {
    SCOPED_TRACE(c.name);
    a = data_blocklet(bytes_of('a', 2000, ++salt));
    const size_t before = parsed.adds().size();
    const int finishes = parsed.counts().finishes;
    w::menu_reply refused, next;
    const std::vector<int> results = run([&](transact_t* t) {
      open(t);
      refused = c.act(t);
      if (c.cancel != 0) w::cancel(t, 10031, "refused");
      if (c.cancel == 1) {
        EXPECT_EQ(w::get(t, 4, 4), 302u);
        w::get(t, 4, 4);
      }
      w::finish(t);
      open(t);
      next = store_all(t, {a});
      w::finish(t);
    });
    EXPECT_NE(refused.error.find(c.error), std::string::npos) << refused.error;
    EXPECT_EQ(refused.flags, 0);
    EXPECT_EQ(refused.tag, "");
    EXPECT_EQ(results, (std::vector<int>{ZN_TRANS_DONE_STAY, ZN_TRANS_DONE}));
    EXPECT_EQ(next.error, "");
    zn::fake_blob stored;
    EXPECT_TRUE(engine.get_blob(next.tag, &stored));
    EXPECT_TRUE(stored.data == a.data);
    // Only the case's good blocklet ever reached a store, and only the
    // good store was finished.
    const std::vector<zn::fake_parsed_add> adds = parsed.adds();
    for (size_t i = before; i < adds.size(); i++) {
      EXPECT_TRUE(adds[i].data == a.data || (adds[i].flags & 2)) << i;
    }
    EXPECT_EQ(parsed.counts().finishes, finishes + 1);
  }
}

// Blocklet bytes the source had no right to send yet are refused whether
// the target reads its parcels on the connection's thread or ahead on the
// receive thread, where the menu sent after them may already be in view
// when they are judged (and would have asked for the same entry). No menu
// reply carries the refusal: the source cancels, and the target answers
// the cancel and stores nothing.
TEST_F(Znp4Target, UnaskedDataIsRefusedInEitherReadingMode) {
  struct unasked_case {
    const char* name;
    std::function<void(transact_t*, const blk&, const blk&)> act;
  };
  const unasked_case cases[] = {
      {"data before the menu that asks for it",
       [](transact_t* t, const blk& a, const blk&) {
         w::blocklet_reply(t, 5, 0, a.e, a.data);
         w::menu(t, 5, w::OPEN | w::STORE | w::FINISH, 0, 2000, "", {a.e});
       }},
      {"an answer sent twice, then a menu asking for the same entry",
       [](transact_t* t, const blk& a, const blk& b) {
         w::menu(t, 5, w::OPEN | w::STORE, 0, 2000, "", {a.e});
         w::read_blocklet_request(t);
         w::blocklet_reply(t, 5, 0, a.e, a.data);
         EXPECT_EQ(w::read_menu_reply(t).error, "");
         w::blocklet_reply(t, 5, 0, b.e, b.data);
         w::menu(t, 5, w::STORE | w::FINISH, 1, 4000, "", {b.e});
       }},
  };
  int salt = 100;
  for (const unasked_case& c : cases) {
    for (u32 ahead : {0u, ZN_ZNP4_RECEIVE_AHEAD}) {
      SCOPED_TRACE(std::string(c.name) + ", ahead " + std::to_string(ahead));
      link.receive_ahead = ahead;
      const blk a = data_blocklet(bytes_of('u', 2000, ++salt));
      const blk b = data_blocklet(bytes_of('v', 2000, salt));
      const int finishes = parsed.counts().finishes;
      zn_znp4_target_testing::LogLines lines(log.get());
      const std::vector<int> results = run([&](transact_t* t) {
        open(t);
        c.act(t, a, b);
        w::cancel(t, 10031, "refused");
        // Whatever else the target wrote on the menu channel comes before
        // its answer to the cancel.
        for (;;) {
          const u32 command = w::get(t, 4, 4);
          const u32 length = w::get(t, 4, 4);
          if (command == 302u || command == 0) break;
          w::get_text(t, 4, length);
        }
        w::finish(t);
      });
      EXPECT_FALSE(lines.containing("Blocklet data was never requested.").empty());
      EXPECT_EQ(results, std::vector<int>{ZN_TRANS_DONE_STAY});
      EXPECT_EQ(parsed.counts().finishes, finishes);
    }
  }
}

// Seeded random damage to a whole store (a menu of three blocklets and
// their replies, sent without waiting): whatever the target makes of it,
// it neither crashes nor hangs, and every blocklet that reaches a store
// holds bytes that hash to its hash.
TEST_F(Znp4Target, MutatedStoresNeverStoreWrongBytes) {
  // New blocklets for every seed, so that each store needs their data.
  std::vector<blk> blocklets;
  std::vector<w::entry> entries;
  // The bytes of the menu (channel 4) and of the replies (channel 5).
  auto encode = [&](u16 ch) {
    w::bytes out;
    auto put = [&](u32 command, u64 length, const w::bytes& payload) {
      w::be(&out, command, 4);
      w::be(&out, length, 4);
      out.insert(out.end(), payload.begin(), payload.end());
    };
    if (ch == 4) {
      w::bytes b;
      w::be(&b, w::OPEN | w::STORE | w::FINISH, 2);
      w::be(&b, 0, 4);
      w::be(&b, entries.size(), 4);
      w::be(&b, 3030, 8);
      b.push_back(0);
      u64 counted = 19;
      for (const w::entry& e : entries) counted += w::full_entry(&b, e);
      put(104, counted, b);
    } else {
      for (const blk& k : blocklets) {
        w::bytes b;
        w::be(&b, 0, 2);
        u64 counted = 2 + w::error_block(&b, 0, "");
        counted += w::full_entry(&b, k.e) + k.data.size();
        b.insert(b.end(), k.data.begin(), k.data.end());
        put(204, counted, b);
      }
    }
    return out;
  };
  u64 state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // A seeded fuzz loop: the sanitizer trees run its first rounds.
  for (int seed = 0; seed < test_size::Rounds(64); seed++) {
    SCOPED_TRACE(seed);
    blocklets.clear();
    entries.clear();
    for (int i = 0; i < 3; i++) {
      blocklets.push_back(data_blocklet(bytes_of('m', 1000 + 10 * i, seed * 3 + i)));
      entries.push_back(blocklets.back().e);
    }
    w::bytes m = encode(4), r = encode(5);
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int i = 0; i < flips; i++) {
      w::bytes& target = (next() % 3 == 0) ? r : m;
      target[next() % target.size()] ^= static_cast<u8>(1 + next() % 255);
    }
    run([&](transact_t* t) {
      open(t);
      tr_write_x(t, 4, m.data(), m.size());
      tr_flush_x(t, 4);
      tr_write_x(t, 5, r.data(), r.size());
      tr_flush_x(t, 5);
      tr_send_eot_x(t);
      if (u64 es = tr_wait_eot(t)) {
        es_free(es);
        return;
      }
      if (u64 es = tr_end(t)) es_free(es);
    });
  }
  int with_data = 0;
  for (const zn::fake_parsed_add& add : parsed.adds()) {
    if (add.kind == zn::fake_parsed_add::by_hash) continue;
    with_data++;
    EXPECT_EQ(md5(add.data), add.key.substr(0, 16));
  }
  // Damage that misses what matters still stores: the check has work.
  EXPECT_GT(with_data, 0);
}

}  // namespace zn_znp4_target_test
}  // namespace
