// The ZNP4 client store against a scripted server: a server body on its own
// thread that reads and writes the messages byte by byte from their layout
// (not through the message module), so each test states what crosses the
// wire.
#include "zarnel/znp4/zn_znp4_client.h"

#include <gtest/gtest.h>

#include <deque>

#include "zarnel/znp4/zn_znp4_client_testing.h"
#include "testsupport/scratch_dir.h"

namespace {

// ------------------------------------------------------------------ opening

TEST_F(Znp4Client, OpenSendsVersionBeforeNameAndTakesTheConfiguration) {
  Opening seen;
  Halves h([&](transact_t* t) {
    seen = greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 4, 3));
    EXPECT_EQ(answer_cancel_x(t), 0u) << "a plain cancel carries no reason";
    end_x(t);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s, 0, 1, 0, 1)), "");
  EXPECT_EQ(zn_znp4_client_get_version(s), 5u);
  EXPECT_EQ(zn_znp4_client_get_menu_size(s), 4u);
  EXPECT_EQ(zn_znp4_client_get_header_version(s), 3u);
  EXPECT_TRUE(zn_znp4_client_is_active(s));
  EXPECT_EQ(text_of(zn_znp4_client_cancel(s)), "");
  EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_CANCELLED);
  EXPECT_TRUE(zn_znp4_client_is_done(s));
  zn_znp4_client_destroy(s);
  h.finish();
  EXPECT_EQ(seen.name, "ZNP4Server");
  EXPECT_TRUE(seen.version_before_name) << "402 is flushed before the name";
  EXPECT_EQ(seen.version, 5u);
  EXPECT_EQ(seen.options, 3u) << "skip compaction bit 0, skip compression bit 1";
}

// What the greeting and the configuration may say, and what the client
// makes of it. Refusals other than "Cancelled" are followed by a cancel;
// "Cancelled" is not (the server has ended its half).
TEST_F(Znp4Client, GreetingAndConfigurationAreCheckedBeforeAnyMenu) {
  const struct {
    const char* name;
    std::string greeting;
    Bytes configuration;
    std::string result;
    bool cancel;    // the server sees a cancel request
    u32 menu_size;  // when opened
    u32 header_version;
  } cases[] = {
      {"version 5", "ZNP4Server_V5", configuration_bytes(6, 1024, 2), "", false, 1024, 2},
      {"version 3, lower case", "znp4server_v3", configuration_bytes(6, 32768, 3), "", false, 32768,
       3},
      {"header version 4 or more is 2", "ZNP4Server_V4", configuration_bytes(6, 1, 9), "", false, 1,
       2},
      {"401 of 8 bytes keeps header version 2", "ZNP4Server_V5",
       Bytes{0, 0, 1, 0x91, 0, 0, 0, 8, 0, 0, 0, 6, 0, 0, 0, 7}, "", false, 7, 2},
      {"Cancelled", "Cancelled", {}, "10017: ZNP4 cancelled by target server", false, 0, 0},
      {"version 2 cannot store", "ZNP4Server_V2", configuration_bytes(6, 4, 2),
       "10031: ZNP4 store unsupported by remote server.", true, 0, 0},
      {"version 9", "ZNP4Server_V9", configuration_bytes(6, 4, 2),
       "10031: Incompatible ZNP4 version.", true, 0, 0},
      {"not a greeting", "Hello", configuration_bytes(6, 4, 2),
       "10031: Incompatible ZNP4 version \"Hello\".", true, 0, 0},
      {"menu count 0", "ZNP4Server_V5", configuration_bytes(6, 0, 2), "10031:", true, 0, 0},
      {"menu count 32769", "ZNP4Server_V5", configuration_bytes(6, 32769, 2), "10031:", true, 0, 0},
      {"header version 1", "ZNP4Server_V5", configuration_bytes(6, 4, 1), "10031:", true, 0, 0},
      {"header version 0", "ZNP4Server_V5", configuration_bytes(6, 4, 0), "10031:", true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool cancelled = false;
    Halves h([&](transact_t* t) {
      greet_x(t, c.greeting, c.configuration);
      if (c.greeting == "Cancelled") {
        tr_send_eot_x(t);
        tr_wait_eot_x(t);
        cancelled = tr_bytes_available(t, 4) > 0;
        tr_end_x(t);
        return;
      }
      // Every other case ends in a cancel, refused or by the test.
      cancelled = answer_cancel_x(t) != 0;
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    const std::string result = text_of(open(h.client(), &s));
    if (c.result.empty()) {
      EXPECT_EQ(result, "");
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(zn_znp4_client_get_menu_size(s), c.menu_size);
      EXPECT_EQ(zn_znp4_client_get_header_version(s), c.header_version);
      EXPECT_EQ(text_of(zn_znp4_client_cancel(s)), "");
      zn_znp4_client_destroy(s);
    } else {
      EXPECT_EQ(result.substr(0, c.result.size()), c.result) << result;
      EXPECT_EQ(s, nullptr);
    }
    h.finish();
    EXPECT_EQ(cancelled, c.cancel);
  }
}

// ------------------------------------------------------------------ menus

// With a menu size of 4, ten blocklets of a finish write go out as menus
// of 4, 4 and 2, only the last with the finish flag; with a pending menu
// count of 1 each goes out only after the reply to the one before. The
// data the server asks for is the data written, byte for byte.
TEST_F(Znp4Client, MenuSizeFourGivesMenusOfFourFourAndTwo) {
  const Bytes data = random_data(10 * kBlocklet, 1);
  const Bytes server_tag(kWidth, 0x5A);
  std::vector<Menu> menus;
  std::vector<bool> early;  // a further menu stood queued before its reply went out
  Bytes received;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(1, 4, 2));
    for (int i = 0; i < 3; i++) {
      Menu m = read_menu_x(t);
      put_x(t, 5, request_bytes(m.tag, m.entries, 0));
      for (size_t j = 0; j < m.entries.size(); j++) append(&received, read_reply_x(t).plain);
      early.push_back(tr_bytes_available(t, 4) > 0);
      const Stats stats{40960, 20480, 10240};
      put_x(t, 4,
            menu_reply_bytes(i == 2 ? 1 : 0, m.first, std::vector<u8>(m.entries.size(), 0),
                             i == 2 ? server_tag : Bytes{}, i == 2 ? &stats : nullptr));
      menus.push_back(m);
    }
    end_x(t);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s)), "");
  EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH)), "");
  EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FINISHED);
  EXPECT_EQ(tag_of(s), server_tag);
  EXPECT_EQ(zn_znp4_client_get_length(s), data.size());
  zn_operation_statistics stats;
  zn_operation_statistics_initialise(&stats);
  EXPECT_EQ(text_of(zn_znp4_client_get_operation_statistics(s, &stats)), "");
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.input, 40960u);
  EXPECT_EQ(stats.unique_before, 20480u);
  EXPECT_EQ(stats.unique_after, 10240u);
  zn_znp4_client_destroy(s);
  h.finish();

  ASSERT_EQ(menus.size(), 3u);
  const struct {
    u64 count, first;
    u16 flags;
  } expected[] = {{4, 0, 0x11}, {4, 4, 0x10}, {2, 8, 0x12}};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menus[i].command, 104u);
    EXPECT_EQ(menus[i].declared, menus[i].sent) << "104 declares the bytes it sends";
    EXPECT_EQ(menus[i].entries.size(), expected[i].count);
    EXPECT_EQ(menus[i].first, expected[i].first);
    EXPECT_EQ(menus[i].flags, expected[i].flags) << "open first, finish last, store always";
    EXPECT_EQ(menus[i].blob_length, data.size());
    EXPECT_FALSE(early[i]) << "one menu outstanding";
    const Bytes so_far(data.begin(),
                       data.begin() + (expected[i].first + expected[i].count) * kBlocklet);
    EXPECT_EQ(menus[i].tag, hash_of_hashes(so_far, kBlocklet)) << "the hashes so far";
    for (const Entry& e : menus[i].entries) {
      EXPECT_EQ(e.flags, 0x10) << "skipped filter, plain";
      EXPECT_EQ(e.length, kBlocklet);
      EXPECT_EQ(e.second, kBlocklet) << "unfiltered length";
    }
  }
  EXPECT_EQ(received, data);
}

// With one menu outstanding (pending count 1) a data write sends the
// blocklets it completes; a tag write sends the rest with the tag flag; the finish after it is one
// empty menu. With no tag in the reply the stream takes its own signature (HashOfHashes); a later
// reply's tag must agree with it.
TEST_F(Znp4Client, TagThenFinish) {
  const Bytes data = random_data(2 * kBlocklet + 1808, 2);
  const Bytes own = hash_of_hashes(data, kBlocklet);
  for (const bool agree : {true, false}) {
    SCOPED_TRACE(agree ? "the finish reply agrees" : "the finish reply names another tag");
    std::vector<Menu> menus;
    Bytes received;
    u64 cancel_code = 0;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(1, 1024, 2));
      menus.push_back(serve_menu_x(t, &received, Bytes{}));
      menus.push_back(serve_menu_x(t, &received, Bytes{}));
      menus.push_back(serve_menu_x(t, &received, agree ? own : Bytes(kWidth, 1)));
      if (!agree) cancel_code = answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_DATA)), "");
    EXPECT_EQ(text_of(zn_znp4_client_tag(s)), "");
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_TAGGED);
    EXPECT_EQ(tag_of(s), own);
    const std::string finish = text_of(zn_znp4_client_finish(s));
    EXPECT_EQ(finish, agree ? "" : "10031: Unexpected BLOB tag.");
    EXPECT_EQ(zn_znp4_client_get_state(s), agree ? ZN_ZNP4_CLIENT_FINISHED : ZN_ZNP4_CLIENT_FAILED);
    zn_znp4_client_destroy(s);
    h.finish();
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[0].flags, 0x11) << "open, store";
    EXPECT_EQ(menus[0].entries.size(), 2u) << "the unfinished last blocklet waits";
    EXPECT_EQ(menus[0].blob_length, data.size());
    EXPECT_EQ(menus[1].flags, 0x50) << "store, tag";
    ASSERT_EQ(menus[1].entries.size(), 1u);
    EXPECT_EQ(menus[1].entries[0].length, 1808u);
    EXPECT_EQ(menus[1].first, 2u);
    EXPECT_EQ(menus[1].tag, own);
    EXPECT_EQ(menus[2].flags, 0x12) << "store, finish";
    EXPECT_EQ(menus[2].entries.size(), 0u);
    EXPECT_EQ(menus[2].first, 3u);
    EXPECT_EQ(menus[2].blob_length, data.size()) << "a finish carries the stored length";
    EXPECT_EQ(menus[2].tag, own);
    EXPECT_EQ(received, data);
    EXPECT_EQ(cancel_code, agree ? 0u : u64{ZN_ERROR_ZNP4_PROTOCOL});
  }
}

// A finish with no data is one empty menu with open and finish; a data
// write the parser keeps as an unfinished blocklet sends nothing, and the
// finish then carries it.
TEST_F(Znp4Client, FinishWithoutDataAndAShortWrite) {
  for (const u64 length : {u64{0}, u64{10}}) {
    SCOPED_TRACE(length);
    const Bytes data = random_data(length, 3);
    const Bytes server_tag(kWidth, 0x33);
    std::vector<Menu> menus;
    Bytes received;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      menus.push_back(serve_menu_x(t, &received, server_tag));
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    if (length) {
      EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), length, ZN_ZNP4_WRITE_DATA)), "");
    }
    EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
    EXPECT_EQ(tag_of(s), server_tag) << "the reply's tag wins over the stream's own";
    EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "") << "a second finish does nothing";
    zn_operation_statistics stats;
    zn_operation_statistics_initialise(&stats);
    EXPECT_EQ(text_of(zn_znp4_client_get_operation_statistics(s, &stats)),
              "7: Zarnel feature is not supported.")
        << "no reply carried statistics";
    zn_znp4_client_destroy(s);
    h.finish();
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0].flags, 0x13) << "open, store, finish";
    EXPECT_EQ(menus[0].entries.size(), length ? 1u : 0u);
    EXPECT_EQ(menus[0].blob_length, length);
    EXPECT_EQ(received, data);
  }
}

// A blocklet request naming a hash the menu does not hold is answered only
// for the entries found before it; a repeated request (the server's retry
// after "Replicating by hash failed. Requesting data.") is answered again.
TEST_F(Znp4Client, AbsentHashAndRetry) {
  const Bytes data = random_data(3 * kBlocklet, 4);
  std::vector<Reply> first_round, second_round;
  u64 left_over = 1;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
    Menu m = read_menu_x(t);
    Entry absent = m.entries[1];
    absent.hash[0] ^= 0xFF;
    put_x(t, 5, request_bytes(m.tag, {m.entries[0], absent, m.entries[2]}, 0));
    first_round.push_back(read_reply_x(t));
    // The retry: the failed entry and the rest, asked again.
    put_x(t, 5, request_bytes(m.tag, {m.entries[1], m.entries[2]}, 3));
    second_round.push_back(read_reply_x(t));
    second_round.push_back(read_reply_x(t));
    put_x(t, 4, menu_reply_bytes(1, m.first, {0, 0, 0}, Bytes(kWidth, 9)));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    left_over = tr_bytes_available(t, 5);
    tr_end_x(t);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s)), "");
  EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH)), "");
  zn_znp4_client_destroy(s);
  h.finish();
  ASSERT_EQ(first_round.size(), 1u);
  EXPECT_EQ(first_round[0].plain, Bytes(data.begin(), data.begin() + kBlocklet));
  EXPECT_EQ(first_round[0].flags, 0) << "request bits 0 and 1 clear";
  EXPECT_EQ(left_over, 0u) << "nothing answered after the absent hash";
  ASSERT_EQ(second_round.size(), 2u);
  EXPECT_EQ(second_round[0].plain, Bytes(data.begin() + kBlocklet, data.begin() + 2 * kBlocklet));
  EXPECT_EQ(second_round[1].plain, Bytes(data.begin() + 2 * kBlocklet, data.end()));
  EXPECT_EQ(second_round[0].flags, 3) << "request bits 0 and 1 come back swapped (both set)";
}

// ------------------------------------------------------------------ several menus outstanding

// The window is the server's pending menu count, at least one and at most
// the client's own bound.
TEST(Znp4ClientWindow, PendingMenuCountBounded) {
  EXPECT_EQ(zn_znp4_client_window(0), 1u);
  EXPECT_EQ(zn_znp4_client_window(1), 1u);
  EXPECT_EQ(zn_znp4_client_window(6), 6u);
  EXPECT_EQ(zn_znp4_client_window(ZN_ZNP4_CLIENT_PENDING_MAX), ZN_ZNP4_CLIENT_PENDING_MAX);
  EXPECT_EQ(zn_znp4_client_window(0xFFFFFFFF), ZN_ZNP4_CLIENT_PENDING_MAX);
}

// Requests for the blocklets of several outstanding menus, in any order,
// and a request the server repeats (its retry asks every queued menu
// again) are each answered from the menu holding the entries.
Bytes serve_out_of_order_x(transact_t* t, const std::vector<Menu>& m) {
  Bytes got[3];
  auto ask = [&](int i, const std::vector<Entry>& wanted) {
    put_x(t, 5, request_bytes(m[i].tag, wanted, 0));
    Bytes b;
    for (size_t k = 0; k < wanted.size(); k++) append(&b, read_reply_x(t).plain);
    return b;
  };
  got[1] = ask(1, m[1].entries);
  got[0] = ask(0, m[0].entries);
  // The retry: the oldest from its third entry, the next one whole.
  EXPECT_EQ(ask(0, {m[0].entries[2], m[0].entries[3]}),
            Bytes(got[0].begin() + 2 * kBlocklet, got[0].end()));
  EXPECT_EQ(ask(1, m[1].entries), got[1]);
  got[2] = ask(2, m[2].entries);
  Bytes all;
  for (const Bytes& b : got) append(&all, b);
  return all;
}

// With a pending menu count of 3 the three menus of a finish write are all
// sent before any reply; replies are taken in order, and one that answers
// another menu than the oldest outstanding fails the store (a cancel
// follows, after the replies the server wrote before it read it).
TEST_F(Znp4Client, SeveralMenusOutstandingRepliesInOrder) {
  wait_ms_ = 60000;
  const Bytes data = random_data(10 * kBlocklet, 21);
  const Bytes server_tag(kWidth, 0x5B);
  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "in order" : "out of order");
    std::vector<Menu> menus;
    Bytes received;
    u64 cancel_code = 1;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(3, 4, 2));
      for (int i = 0; i < 3; i++) menus.push_back(read_menu_x(t));
      received = serve_out_of_order_x(t, menus);
      const std::vector<u8> none4(4, 0), none2(2, 0);
      if (in_order) {
        put_x(t, 4, menu_reply_bytes(0, menus[0].first, none4, Bytes{}));
        put_x(t, 4, menu_reply_bytes(0, menus[1].first, none4, Bytes{}));
        put_x(t, 4, menu_reply_bytes(1, menus[2].first, none2, server_tag));
      } else {
        put_x(t, 4, menu_reply_bytes(0, menus[1].first, none4, Bytes{}));
        cancel_code = answer_cancel_x(t);
      }
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(zn_znp4_client_get_window(s), 3u);
    const std::string result =
        text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
    if (in_order) {
      EXPECT_EQ(result, "");
      EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FINISHED);
      EXPECT_EQ(tag_of(s), server_tag);
    } else {
      EXPECT_EQ(result, "10031: The menu reply [4 at 4] does not answer the menu [4 at 0].");
      EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
    }
    zn_znp4_client_destroy(s);
    h.finish();
    ASSERT_EQ(menus.size(), 3u);
    EXPECT_EQ(menus[0].flags, 0x11);
    EXPECT_EQ(menus[1].flags, 0x10);
    EXPECT_EQ(menus[2].flags, 0x12);
    EXPECT_EQ(menus[2].first, 8u);
    EXPECT_EQ(received, data);
    EXPECT_EQ(cancel_code, in_order ? 1u : u64{ZN_ERROR_ZNP4_PROTOCOL});
  }
}

// Menus still outstanding when a data write returns keep their data: the
// caller's bytes and the next write's may overwrite what was written, and
// the server, asking only when the window is full, still gets the data.
TEST_F(Znp4Client, OutstandingMenusKeepTheirDataAcrossWrites) {
  wait_ms_ = 60000;
  const Bytes data = random_data(13 * kBlocklet + 7, 22);
  const Bytes server_tag(kWidth, 0x5C);
  Bytes received;
  std::vector<Menu> menus;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(2, 4, 2));
    do {
      // Two menus before any request: the client has gone on writing.
      const size_t begin = menus.size();
      menus.push_back(read_menu_x(t));
      if (!(menus.back().flags & 2)) menus.push_back(read_menu_x(t));
      for (size_t i = begin; i < menus.size(); i++) {
        if (menus[i].entries.empty()) continue;
        put_x(t, 5, request_bytes(menus[i].tag, menus[i].entries, 0));
        for (size_t k = 0; k < menus[i].entries.size(); k++) {
          append(&received, read_reply_x(t).plain);
        }
      }
      for (size_t i = begin; i < menus.size(); i++) {
        const bool ends = (menus[i].flags & 2) != 0;
        put_x(t, 4,
              menu_reply_bytes(ends ? 1 : 0, menus[i].first,
                               std::vector<u8>(menus[i].entries.size(), 0),
                               ends ? server_tag : Bytes{}));
      }
    } while (!(menus.back().flags & 2));
    end_x(t);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s)), "");
  // Writes of 5 blocklets and a bit, each from one caller buffer that is
  // scribbled over once the write returns.
  Bytes caller;
  for (u64 at = 0; at < data.size();) {
    const u64 n = std::min<u64>(5 * kBlocklet + 100, data.size() - at);
    caller.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                  data.begin() + static_cast<std::ptrdiff_t>(at + n));
    EXPECT_EQ(text_of(zn_znp4_client_store(s, caller.data(), n, ZN_ZNP4_WRITE_DATA)), "");
    std::fill(caller.begin(), caller.end(), 0xEE);
    at += n;
  }
  EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
  EXPECT_EQ(tag_of(s), server_tag);
  zn_znp4_client_destroy(s);
  h.finish();
  EXPECT_EQ(received, data);
  u64 first = 0;
  for (const Menu& m : menus) {
    EXPECT_EQ(m.first, first) << "menus in order";
    first += m.entries.size();
  }
}

// With menus in flight, data writes smaller than a menu gather their
// blocklets into full menus; the finish sends what is left.
TEST_F(Znp4Client, SmallWritesGatherIntoFullMenus) {
  wait_ms_ = 60000;
  const Bytes data = random_data(10 * kBlocklet, 25);
  const Bytes server_tag(kWidth, 0x5D);
  std::vector<Menu> menus;
  Bytes received;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(3, 4, 2));
    do {
      menus.push_back(serve_menu_x(t, &received, server_tag));
    } while (!(menus.back().flags & 2));
    end_x(t);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s)), "");
  for (u64 at = 0; at < data.size(); at += kBlocklet) {
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data() + at, kBlocklet, ZN_ZNP4_WRITE_DATA)),
              "");
  }
  EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
  EXPECT_EQ(tag_of(s), server_tag);
  zn_znp4_client_destroy(s);
  h.finish();
  ASSERT_EQ(menus.size(), 3u);
  const u64 counts[] = {4, 4, 2};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(menus[i].entries.size(), counts[i]) << i;
    EXPECT_EQ(menus[i].first, 4u * i) << i;
  }
  EXPECT_EQ(menus[2].flags, 0x12);
  EXPECT_EQ(received, data);
}

// A middle menu's failure: the first menu was answered, the second's reply
// carries the error, the third stays unanswered; the store fails with the
// error and the server is told by a cancel carrying it.
TEST_F(Znp4Client, AFailureInAMiddleMenu) {
  wait_ms_ = 60000;
  const Bytes data = random_data(10 * kBlocklet, 23);
  u64 cancel_code = 0;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(3, 4, 2));
    std::vector<Menu> m;
    for (int i = 0; i < 3; i++) m.push_back(read_menu_x(t));
    put_x(t, 4, menu_reply_bytes(0, m[0].first, std::vector<u8>(4, 1), Bytes{}));
    put_x(t, 5, request_bytes(m[1].tag, m[1].entries, 0));
    for (int k = 0; k < 4; k++) read_reply_x(t);
    put_x(t, 4,
          menu_reply_error_bytes(m[1].first, ZN_ERROR_ZNP4_PROTOCOL, "Unable to store data."));
    cancel_code = answer_cancel_x(t);
    end_x(t);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s)), "");
  EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH)),
            "10031: Unable to store data.");
  EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
  zn_znp4_client_destroy(s);
  h.finish();
  EXPECT_EQ(cancel_code, u64{ZN_ERROR_ZNP4_PROTOCOL});
}

// A cancel while menus are outstanding: the replies the server wrote before
// it read the cancel are read and dropped on the way to its answer.
TEST_F(Znp4Client, CancelWithMenusOutstanding) {
  wait_ms_ = 60000;
  const Bytes data = random_data(8 * kBlocklet + 5, 24);
  for (const int answered : {0, 1, 2}) {
    SCOPED_TRACE(answered);
    u64 cancel_code = 1;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(3, 4, 2));
      std::vector<Menu> m;
      for (int i = 0; i < 2; i++) m.push_back(read_menu_x(t));
      // The cancel is on its way before the replies go out.
      tr_wait_for_bytes_x(t, 4, 8);
      for (int i = 0; i < answered; i++) {
        put_x(t, 4, menu_reply_bytes(0, m[i].first, std::vector<u8>(4, 1), Bytes{}));
      }
      cancel_code = answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_DATA)), "");
    EXPECT_EQ(text_of(zn_znp4_client_cancel(s)), "");
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_CANCELLED);
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(cancel_code, 0u);
  }
}

// A menu reply carrying the server's error fails the store with that error
// as received, and the server is told by a cancel carrying it; with 10021
// or 10022 no cancel is sent.
TEST_F(Znp4Client, ServerErrorInAReplyFailsTheStore) {
  const Bytes data = random_data(kBlocklet, 5);
  for (const u32 code : {u32{ZN_ERROR_ZNP4_PROTOCOL}, u32{ZN_ERROR_NETWORK}}) {
    SCOPED_TRACE(code);
    u64 cancel_code = 0;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      Menu m = read_menu_x(t);
      put_x(t, 4, menu_reply_error_bytes(m.first, code, "Unexpected BLOB length."));
      if (code != ZN_ERROR_NETWORK) cancel_code = answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH)),
              std::to_string(code) + ": Unexpected BLOB length.");
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
    EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "") << "nothing to do on a failed stream";
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(cancel_code, code == ZN_ERROR_NETWORK ? 0u : u64{code});
  }
}

// The client compresses a requested blocklet only when the request accepts
// compressed data, with the compression chosen at open; compressed data
// comes back whole (read_reply_x decompresses and checks the hash), and
// what does not pay stays plain, flagged incompressible.
TEST_F(Znp4Client, RequestedBlockletsAreCompressedOnlyWhenAccepted) {
  zn_settings_set_integer(settings_, ZN_SETTING_CompressionFunction, COMPRESS_LZ_JB);
  Bytes data = text_data(kBlocklet);
  append(&data, random_data(kBlocklet, 6));
  for (const u16 request_flags : {u16{4}, u16{0}}) {
    SCOPED_TRACE(request_flags);
    std::vector<Reply> replies;
    Menu menu;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      menu = read_menu_x(t);
      put_x(t, 5, request_bytes(menu.tag, menu.entries, request_flags));
      replies.push_back(read_reply_x(t));
      replies.push_back(read_reply_x(t));
      put_x(t, 4, menu_reply_bytes(1, 0, {0, 0}, Bytes(kWidth, 2)));
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(zn_znp4_client_get_blocklet_compression(s), u32{COMPRESS_LZ_JB});
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH)), "");
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(menu.flags & 8, 8) << "compressed blocklets enabled";
    EXPECT_EQ(menu.entries[0].flags, 0x10) << "the menu offers plain blocklets";
    ASSERT_EQ(replies.size(), 2u);
    if (request_flags & 4) {
      EXPECT_EQ(replies[0].entry.flags, 0x14) << "compressed";
      EXPECT_LT(replies[0].entry.compressed, kBlocklet / 2);
      EXPECT_EQ(replies[1].entry.flags, 0x18) << "incompressible";
    } else {
      EXPECT_EQ(replies[0].entry.flags, 0x10);
      EXPECT_EQ(replies[1].entry.flags, 0x10);
    }
    EXPECT_EQ(replies[0].plain, Bytes(data.begin(), data.begin() + kBlocklet));
    EXPECT_EQ(replies[1].plain, Bytes(data.begin() + kBlocklet, data.end()));
  }
}

// Which compression open chooses for requested blocklets.
TEST_F(Znp4Client, BlockletCompressionChoice) {
  const u64 lzjb = u64{1} << (COMPRESS_LZ_JB - 1);
  const struct {
    const char* name;
    i64 function;
    u64 set;
    u8 skip, skip_source;
    u32 expected;
  } cases[] = {
      {"CompressionFunction", COMPRESS_GZIP, 0, 0, 0, COMPRESS_GZIP},
      {"LZJB from the set when the function has no coder", COMPRESS_LZ, lzjb, 0, 0, COMPRESS_LZ_JB},
      {"none without either", COMPRESS_LZ, 0, 0, 0, COMPRESS_NONE},
      {"CompressionFunction None", COMPRESS_NONE, lzjb, 0, 0, COMPRESS_NONE},
      {"skip compression", COMPRESS_LZ_JB, lzjb, 1, 0, COMPRESS_NONE},
      {"skip source compression", COMPRESS_LZ_JB, lzjb, 0, 1, COMPRESS_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zn_settings_set_integer(settings_, ZN_SETTING_CompressionFunction, c.function);
    compression_set_ = c.set;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s, 0, c.skip, c.skip_source)), "");
    EXPECT_EQ(zn_znp4_client_get_blocklet_compression(s), c.expected);
    zn_znp4_client_destroy(s);  // cancels the active stream
    h.finish();
  }
}

// A stitch first sends every buffered byte, then asks for the range; the
// stitched length counts in the stream length. A refused stitch fails the
// stream with the server's error, and the server is told by a cancel.
TEST_F(Znp4Client, Stitch) {
  const Bytes data = random_data(kBlocklet + 100, 7);
  const Bytes source(kWidth, 0xAB);
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "stitched");
    std::vector<Menu> menus;
    Bytes received;
    struct {
      u64 declared = 0, flags = 0, offset = 0, length = 0;
      Bytes tag;
    } asked;
    u64 cancel_code = 0;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(1, 1024, 2));
      menus.push_back(serve_menu_x(t, &received, Bytes{}));
      menus.push_back(serve_menu_x(t, &received, Bytes{}));
      EXPECT_EQ(read_be_x(t, 4, 4), 501u);
      asked.declared = read_be_x(t, 4, 4);
      asked.flags = read_be_x(t, 4, 2);
      asked.tag = read_bytes_x(t, 4, read_be_x(t, 4, 1));
      asked.offset = read_be_x(t, 4, 8);
      asked.length = read_be_x(t, 4, 8);
      Bytes reply;
      be(&reply, 502, 4);
      if (refused) {
        const u64 es = es_create(ZN_ERROR_BLOB_NOT_FOUND, "BLOB AB is not in the zarnel.");
        const std::string wire = es_text(es, ES_LAYOUT_WIRE);
        es_free(es);
        be(&reply, 8 + wire.size() + 10, 4);
        be(&reply, 0, 8);
        be(&reply, 0, 2);
        be(&reply, 8 + wire.size(), 4);
        be(&reply, ZN_ERROR_BLOB_NOT_FOUND, 4);
        be(&reply, wire.size(), 4);
        append(&reply, text(wire));
        put_x(t, 4, reply);
        cancel_code = answer_cancel_x(t);
      } else {
        be(&reply, 14, 4);
        be(&reply, 5000, 8);
        be(&reply, 1, 2);
        be(&reply, 4, 4);
        be(&reply, 0, 4);
        put_x(t, 4, reply);
        menus.push_back(serve_menu_x(t, &received, Bytes(kWidth, 3)));
      }
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_DATA)), "");
    u64 stitched = 9;
    u8 flag = 9;
    const std::string result =
        text_of(zn_znp4_client_stitch(s, source.data(), kWidth, 1, 12345, 5000, &stitched, &flag));
    if (refused) {
      EXPECT_EQ(result, "5: BLOB AB is not in the zarnel.");
      EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
      EXPECT_EQ(stitched, 0u);
    } else {
      EXPECT_EQ(result, "");
      EXPECT_EQ(stitched, 5000u);
      EXPECT_EQ(flag, 1) << "the source's corrupt mark";
      EXPECT_EQ(zn_znp4_client_get_length(s), data.size() + 5000);
      EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
    }
    zn_znp4_client_destroy(s);
    h.finish();
    ASSERT_GE(menus.size(), 2u);
    EXPECT_EQ(menus[1].flags, 0x10) << "the flush before the stitch: store only";
    EXPECT_EQ(menus[1].entries.size(), 1u);
    EXPECT_EQ(menus[1].entries[0].length, 100u);
    EXPECT_EQ(asked.declared, kWidth + 1 + 18) << "501 declares tag + 18 bytes";
    EXPECT_EQ(asked.flags, 1u);
    EXPECT_EQ(asked.tag, source);
    EXPECT_EQ(asked.offset, 12345u);
    EXPECT_EQ(asked.length, 5000u);
    EXPECT_EQ(received, data);
    if (refused) {
      EXPECT_EQ(cancel_code, u64{ZN_ERROR_BLOB_NOT_FOUND});
    } else {
      ASSERT_EQ(menus.size(), 3u);
      EXPECT_EQ(menus[2].flags, 0x12);
      EXPECT_EQ(menus[2].blob_length, data.size() + 5000) << "the stitched range counts";
    }
  }
}

// A cancel with no reason, from an active or a tagged stream; destroying
// an active stream cancels it too.
TEST_F(Znp4Client, Cancel) {
  const Bytes data = random_data(5000, 8);
  for (const int step : {0, 1, 2}) {
    SCOPED_TRACE(step);
    u64 cancel_code = 1;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(1, 1024, 2));
      Bytes received;
      if (step > 0) serve_menu_x(t, &received, Bytes{});
      cancel_code = answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    if (step == 1) {
      EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_DATA)), "");
    }
    if (step == 2) {
      EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_TAG)), "");
    }
    if (step < 2) {
      EXPECT_EQ(text_of(zn_znp4_client_cancel(s)), "");
      EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_CANCELLED);
    }
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(cancel_code, 0u);
  }
}

// The shift is added to little-endian 16-bit words counted from the BLOB's
// start; a last odd byte stays as it is. However the stream is cut into
// writes, the server receives the same bytes.
TEST_F(Znp4Client, ShiftCountsWordsFromTheBlobStart) {
  const Bytes source = random_data(2 * kBlocklet + 9, 9);
  Bytes expected = source;
  const u16 shift = 0x1234;
  for (size_t i = 0; i + 1 < expected.size(); i += 2) {
    const u16 w = static_cast<u16>((expected[i] | (expected[i + 1] << 8)) + shift);
    expected[i] = static_cast<u8>(w);
    expected[i + 1] = static_cast<u8>(w >> 8);
  }
  const struct {
    const char* name;
    Bytes data;
    u16 shift;
    std::vector<size_t> cuts;
    Bytes expected;
  } cases[] = {
      {"three bytes, shift 1", {0x01, 0x00, 0x07}, 1, {}, {0x02, 0x00, 0x07}},
      {"a carry out of the word", {0xFF, 0xFF}, 1, {}, {0x00, 0x00}},
      {"one write", source, shift, {}, expected},
      {"odd cuts", source, shift, {1, 4, 4097, 4100, 8000}, expected},
      {"even cuts", source, shift, {2, 4096, 6000}, expected},
      {"byte by byte at the start", source, shift, {1, 2, 3, 4, 5}, expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes received;
    Menu last;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      do {
        last = serve_menu_x(t, &received, Bytes(kWidth, 4));
      } while (!(last.flags & 2));
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s, c.shift)), "");
    size_t at = 0;
    for (size_t cut : c.cuts) {
      EXPECT_EQ(text_of(zn_znp4_client_store(s, c.data.data() + at, cut - at, ZN_ZNP4_WRITE_DATA)),
                "");
      at = cut;
    }
    EXPECT_EQ(text_of(zn_znp4_client_store(s, c.data.data() + at, c.data.size() - at,
                                           ZN_ZNP4_WRITE_FINISH)),
              "");
    EXPECT_EQ(zn_znp4_client_get_length(s), c.data.size());
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(received, c.expected);
    EXPECT_EQ(last.blob_length, c.data.size());
  }
}

// The tag by the pool's BLOBTag: Hash sends the signature of the data so
// far, HashOfHashes that of the blocklet hashes (MenuSizeFour...), and
// Sequence no tag; a settling reply without a tag is answered from the
// signature, and without one it is refused.
TEST_F(Znp4Client, TagModes) {
  const Bytes data = random_data(kBlocklet + 10, 10);
  const struct {
    const char* name;
    i64 mode;
    Bytes reply_tag;
    std::string result;
    Bytes menu_tag;
    Bytes tag;
  } cases[] = {
      {"Hash", 0, {}, "", md5(data), md5(data)},
      {"Sequence with a tag", 2, Bytes(16, 0x77), "", {}, Bytes(16, 0x77)},
      {"Sequence without one", 2, {}, "10031: Unexpected BLOB tag.", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zn_settings_set_integer(settings_, ZN_SETTING_BLOBTag, c.mode);
    Menu menu;
    Halves h([&](transact_t* t) {
      greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
      Bytes received;
      menu = serve_menu_x(t, &received, c.reply_tag);
      if (!c.result.empty()) answer_cancel_x(t);
      end_x(t);
    });
    zn_znp4_client_stream* s = nullptr;
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    EXPECT_EQ(text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH)),
              c.result);
    if (c.result.empty()) {
      EXPECT_EQ(tag_of(s), c.tag);
    }
    zn_znp4_client_destroy(s);
    h.finish();
    EXPECT_EQ(menu.tag, c.menu_tag);
  }
}

// A server that says nothing for the wait limit: 10032, and no cancel
// (it would only wait as long again). The limit is made short after the
// opening: the greeting's wait must not depend on how soon a loaded
// machine runs the server's thread.
TEST_F(Znp4Client, SilentServerTimesOut) {
  const Bytes data = random_data(100, 11);
  u64 left_on_menus = 1;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
    read_menu_x(t);
    hang_x(t);
    left_on_menus = tr_bytes_available(t, 4);
  });
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(open(h.client(), &s)), "");
  zn_znp4_client_set_wait_limit(s, 50);
  const std::string result =
      text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
  EXPECT_EQ(result.substr(0, 6), "10032:") << result;
  EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
  zn_znp4_client_destroy(s);
  h.finish();
  EXPECT_EQ(left_on_menus, 0u) << "no cancel request";
}

// A tar stream stored with meta-data filtering: the metadata and data
// blocklets the server receives rebuild the stream byte for byte, their
// unfiltered lengths add up to it, and the finish carries its length.
TEST_F(Znp4Client, FilteredStreamRebuildsFromWhatWasSent) {
  zn_testing::FilterRegistrar registrar;
  std::string dir = test_scratch::path("zn_znp4_client_XXXXXX");
  const std::string root = mkdtemp(dir.data());
  std::mt19937_64 rng(14);
  for (int i = 0; i < 12; ++i) {
    std::string c(rng() % 20000, '\0');
    for (char& ch : c) ch = static_cast<char>(i % 2 ? 'a' + rng() % 4 : rng());
    std::ofstream(root + "/f" + std::to_string(i), std::ios::binary) << c;
  }
  const std::string tar = zn_testing::run(
      "tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - -C " + root + " .");
  zn_testing::run("rm -rf " + root);
  ASSERT_GT(tar.size(), 10 * 512u);

  std::vector<std::pair<Entry, Bytes>> blocklets;
  Menu last;
  Halves h([&](transact_t* t) {
    greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 16, 2));
    do {
      last = read_menu_x(t);
      if (!last.entries.empty()) {
        put_x(t, 5, request_bytes(last.tag, last.entries, 0));
        for (const Entry& e : last.entries) {
          Reply r = read_reply_x(t);
          EXPECT_EQ(r.entry.hash, e.hash);
          blocklets.emplace_back(r.entry, r.plain);
        }
      }
      put_x(t, 4,
            menu_reply_bytes((last.flags & 2) ? 1 : 0, last.first,
                             std::vector<u8>(last.entries.size(), 0), Bytes(kWidth, 5)));
    } while (!(last.flags & 2));
    end_x(t);
  });
  const zn_znp4_link l = link(h.client());
  zn_znp4_client_stream* s = nullptr;
  ASSERT_EQ(text_of(zn_znp4_client_store_open(&l, 3, 0, 0, 0, 0, log_.get(), 1024, &s)), "");
  for (u64 at = 0; at < tar.size(); at += 5000) {
    const u64 n = std::min<u64>(5000, tar.size() - at);
    EXPECT_EQ(text_of(zn_znp4_client_store(s, tar.data() + at, n, ZN_ZNP4_WRITE_DATA)), "");
  }
  EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
  zn_znp4_client_destroy(s);
  h.finish();

  zn_testing::StoredBlob stored;
  const u8 none = 0;
  int metadata = 0;
  for (const auto& [e, plain] : blocklets) {
    const bool meta = (e.flags & ZN_BLOCKLET_META_DATA) != 0;
    metadata += meta;
    zn_parsed_blocklet b{};
    b.data = plain.empty() ? &none : plain.data();
    b.length = e.length;
    b.input_length = meta ? e.second : e.length;
    b.unfiltered_length = meta ? 0 : e.second;
    b.flags = e.flags;
    stored.keep(b);
  }
  EXPECT_GT(metadata, 0) << "the tar headers travel as metadata blocklets";
  EXPECT_TRUE(stored.metadata_sound);
  EXPECT_EQ(stored.unfiltered, tar.size());
  EXPECT_EQ(last.blob_length, tar.size());
  EXPECT_TRUE(stored.window(0, tar.size()) == tar) << "the stream rebuilds byte for byte";
}

// A server whose connection goes away, before the greeting or before a
// menu's reply: 10021, and nothing waits for ever.
TEST_F(Znp4Client, ConnectionLost) {
  for (const bool greets : {false, true}) {
    SCOPED_TRACE(greets ? "after the greeting" : "before the greeting");
    Halves h([&](transact_t* t) {
      if (greets) greet_x(t, "ZNP4Server_V5", configuration_bytes(6, 1024, 2));
    });
    zn_znp4_client_stream* s = nullptr;
    if (!greets) {
      h.close_server();
      const std::string result = text_of(open(h.client(), &s));
      EXPECT_EQ(result.substr(0, 6), "10021:") << result;
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_EQ(text_of(open(h.client(), &s)), "");
    h.close_server();
    const Bytes data = random_data(kBlocklet, 15);
    const std::string result =
        text_of(zn_znp4_client_store(s, data.data(), data.size(), ZN_ZNP4_WRITE_FINISH));
    EXPECT_EQ(result.substr(0, 6), "10021:") << result;
    EXPECT_EQ(zn_znp4_client_get_state(s), ZN_ZNP4_CLIENT_FAILED);
    zn_znp4_client_destroy(s);
  }
}

// ------------------------------------------------------------------ writes of many slices

// Writes longer than the client's slice (1 MiB) are parsed where the
// caller's bytes lie. What crosses the wire depends only on where the
// parses end (every slice, and every write's end), never on whether the
// bytes were copied first: a store in one write, in writes of one slice
// each (copied behind the bytes carried from the write before) and in a
// long write then a short one send the same menus and blocklets. The
// server holds menus unanswered (up to the finish, or while it holds more
// than a given number of bytes), so writes return with menus outstanding,
// and each caller buffer is scribbled over at once: a blocklet left
// pointing into it would arrive as 0xEE.
class Znp4ClientSlices : public Znp4Client {
 protected:
  static constexpr u64 kMiB = u64{1} << 20;

  // What a store sent: its menus flattened to their fields, the blocklets
  // received with their entries, and the settled tag.
  struct Sent {
    std::vector<Bytes> menus;
    std::vector<std::pair<Entry, Bytes>> blocklets;
    Bytes tag;
  };

  static Bytes fields_of(const Menu& m) {
    Bytes out;
    be(&out, m.flags, 2);
    be(&out, m.first, 8);
    be(&out, m.blob_length, 8);
    append(&out, m.tag);
    for (const Entry& e : m.entries) {
      out.push_back(e.flags);
      append(&out, e.hash);
      be(&out, e.length, 8);
      be(&out, e.second, 8);
      be(&out, e.position, 8);
    }
    return out;
  }

  // Stores `data` with the filter type in writes of `lengths` (the last
  // one repeated to the end).
  // one repeated to the end); the server answers the oldest menus it holds
  // while their blocklets come to more than `hold` bytes, and all at the
  // finish.
  Sent store_in(u8 filter_type, const Bytes& data, const std::vector<u64>& lengths, u64 hold) {
    wait_ms_ = 60000;
    Sent sent;
    Halves h([&](transact_t* t) {
      // Menus of 64 blocklets, all of them allowed outstanding.
      greet_x(t, "ZNP4Server_V5", configuration_bytes(64, 64, 2));
      std::deque<std::pair<Menu, u64>> held;
      u64 held_bytes = 0;
      bool finished = false;
      do {
        Menu m = read_menu_x(t);
        finished = (m.flags & 2) != 0;
        sent.menus.push_back(fields_of(m));
        u64 bytes = 0;
        for (const Entry& e : m.entries) bytes += e.length;
        held.emplace_back(std::move(m), bytes);
        held_bytes += bytes;
        while (!held.empty() && (finished || held_bytes > hold)) {
          const Menu& oldest = held.front().first;
          if (!oldest.entries.empty()) {
            put_x(t, 5, request_bytes(oldest.tag, oldest.entries, 0));
            for (size_t i = 0; i < oldest.entries.size(); i++) {
              Reply r = read_reply_x(t);
              sent.blocklets.emplace_back(r.entry, r.plain);
            }
          }
          const bool ends = (oldest.flags & 2) != 0;
          put_x(t, 4,
                menu_reply_bytes(ends ? 1 : 0, oldest.first,
                                 std::vector<u8>(oldest.entries.size(), 0),
                                 ends ? Bytes(kWidth, 0x3D) : Bytes{}));
          held_bytes -= held.front().second;
          held.pop_front();
        }
      } while (!finished);
      end_x(t);
    });
    const zn_znp4_link l = link(h.client());
    zn_znp4_client_stream* s = nullptr;
    EXPECT_EQ(text_of(zn_znp4_client_store_open(&l, filter_type, 0, 0, 0, 0, log_.get(),
                                                ZN_ZNP4_CLIENT_BUFFER_SIZE, &s)),
              "");
    if (s == nullptr) return sent;
    Bytes caller;
    size_t next = 0;
    for (u64 at = 0; at < data.size();) {
      const u64 n = std::min<u64>(lengths[std::min(next++, lengths.size() - 1)], data.size() - at);
      caller.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
      EXPECT_EQ(text_of(zn_znp4_client_store(s, caller.data(), n, ZN_ZNP4_WRITE_DATA)), "");
      std::fill(caller.begin(), caller.end(), 0xEE);
      at += n;
    }
    EXPECT_EQ(text_of(zn_znp4_client_finish(s)), "");
    sent.tag = tag_of(s);
    zn_znp4_client_destroy(s);
    h.finish();
    return sent;
  }
};

// About 3.5 MiB of tar: files of up to 300 KiB, text-like and random.
Bytes slices_tar() {
  std::string dir = test_scratch::path("zn_znp4_slices_XXXXXX");
  const std::string root = mkdtemp(dir.data());
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20; ++i) {
    std::string c(rng() % (300 << 10), '\0');
    for (char& ch : c) ch = static_cast<char>(i % 2 ? 'a' + rng() % 4 : rng());
    std::ofstream(root + "/f" + std::to_string(i), std::ios::binary) << c;
  }
  const std::string tar = zn_testing::run(
      "tar --format=ustar --sort=name --mtime=@1 --owner=0 --group=0 -cf - -C " + root + " .");
  zn_testing::run("rm -rf " + root);
  return Bytes(tar.begin(), tar.end());
}

TEST_F(Znp4ClientSlices, LongWritesSendWhatSliceSizedWritesSend) {
  zn_testing::FilterRegistrar registrar;
  struct Case {
    const char* name;
    u8 filter_type;
    Bytes data;
    u64 hold;  // what the server holds unanswered
  };
  const Bytes tar = slices_tar();
  ASSERT_GT(tar.size(), 3 * kMiB);
  const u64 all = UINT64_MAX;
  const Case cases[] = {
      {"unfiltered, held to the finish", 1, random_data(3 * kMiB + kMiB / 2 + 123, 31), all},
      {"tar filter, held to the finish", 3, tar, all},
      // Answered while the writes go on: some of a write's blocklets are
      // taken before it returns, the rest copied.
      {"unfiltered, 9 MiB, 2 MiB held", 1, random_data(9 * kMiB + 77, 32), 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sent whole = store_in(c.filter_type, c.data, {c.data.size()}, c.hold);
    ASSERT_FALSE(whole.menus.empty());
    EXPECT_EQ(whole.tag, Bytes(kWidth, 0x3D));
    if (c.filter_type == 1) {
      Bytes received;
      for (const auto& [e, plain] : whole.blocklets) append(&received, plain);
      EXPECT_TRUE(received == c.data) << "the blocklets are the data, byte for byte";
    } else {
      zn_testing::StoredBlob stored;
      const u8 none = 0;
      for (const auto& [e, plain] : whole.blocklets) {
        const bool meta = (e.flags & ZN_BLOCKLET_META_DATA) != 0;
        zn_parsed_blocklet b{};
        b.data = plain.empty() ? &none : plain.data();
        b.length = e.length;
        b.input_length = meta ? e.second : e.length;
        b.unfiltered_length = meta ? 0 : e.second;
        b.flags = e.flags;
        stored.keep(b);
      }
      EXPECT_TRUE(stored.metadata_sound);
      EXPECT_FALSE(stored.metadata.empty());
      EXPECT_TRUE(stored.window(0, c.data.size()) == std::string(c.data.begin(), c.data.end()))
          << "the stream rebuilds byte for byte";
    }
    const std::vector<u64> same_parses[] = {{kMiB}, {3 * kMiB, kMiB}, {kMiB, 2 * kMiB, 3 * kMiB}};
    for (const std::vector<u64>& lengths : same_parses) {
      SCOPED_TRACE(testing::Message() << "first write " << lengths[0] << " bytes");
      const Sent other = store_in(c.filter_type, c.data, lengths, c.hold);
      EXPECT_TRUE(other.menus == whole.menus) << "the same menus";
      ASSERT_EQ(other.blocklets.size(), whole.blocklets.size());
      for (size_t i = 0; i < whole.blocklets.size(); i++) {
        EXPECT_TRUE(other.blocklets[i].second == whole.blocklets[i].second) << "blocklet " << i;
      }
      EXPECT_EQ(other.tag, whole.tag);
    }
  }
}

}  // namespace
