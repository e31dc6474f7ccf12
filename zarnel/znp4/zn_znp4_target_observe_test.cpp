// What the ZNP4 target tells its watchers: the live transfer values while
// the target loop runs and their final values after it, the version and
// start time, the tag server's "Update Reference Counts on Target", and
// the lines the target, its menu and tag servers write to the log, each
// at its level.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/znp4/zn_znp4_scripted_testing.h"
#include "zarnel/znp4/zn_znp4_target.h"
#include "zarnel/znp4/zn_znp4_target_testing.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_znp4_target_observe_test {

namespace w = zn_znp4_scripted;
using zn_znp4_target_testing::LogLines;
using zn_znp4_target_testing::md5;

// A plain data blocklet and its menu entry.
struct blk {
  std::string data;
  w::entry e;
};
blk data_blocklet(char c, size_t n) {
  blk b;
  b.data.assign(n, c);
  for (size_t i = 0; i < n; i += 5) b.data[i] = static_cast<char>(c + i / 5);
  b.e.hash = md5(b.data);
  b.e.length = static_cast<u32>(n);
  b.e.second = b.e.length;
  return b;
}

// Tags are named in upper-case hex.
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string value_of(hx_observe_t* o, const char* description) {
  hx_observe_pair p;
  hx_observe_get(o, description, 0, &p);
  return p.value;
}

u64 constant_value(void*, char* value) {
  value[0] = 'x';
  return 0;
}

constexpr const char* kRx = "Actual Rx (bytes)";
constexpr const char* kTx = "Actual Tx (bytes)";
constexpr const char* kPreDedup = "Pre-dedup Tx (bytes)";

class Znp4TargetObserve : public zn_znp4_target_testing::TargetTest {
 protected:
  // 402 at version 5 and the name; the greeting and 401 read.
  static void open(transact_t* t) {
    w::client_version(t, 0, 5);
    tr_write_string_eoc_x(t, 0, "ZNP4Server");
    EXPECT_EQ(w::greeting(t), "ZNP4Server_V5");
    w::server_configuration(t);
  }
  // One menu of `blocklets` (first index `first`, flags added to STORE),
  // its requests served from them; the reply.
  static w::menu_reply store(transact_t* t, u16 flags, u32 first, u64 blob_length,
                             const std::vector<blk>& blocklets) {
    std::vector<w::entry> entries;
    for (const blk& b : blocklets) entries.push_back(b.e);
    w::menu(t, 5, w::STORE | flags, first, blob_length, "", entries);
    while (w::await_reply(t) == 5) {
      const w::blocklet_request r = w::read_blocklet_request(t);
      for (const std::string& h : r.hashes) {
        for (const blk& b : blocklets) {
          if (b.e.hash == h) {
            w::blocklet_reply(t, 5, 0, b.e, b.data);
            break;
          }
        }
      }
    }
    return w::read_menu_reply(t);
  }
};

// ------------------------------------------------------------------ transfer values

// Three menus through the target loop: a watcher refreshing the observe
// object whenever the engine is asked to match (once per new blocklet, on
// the loop's thread) sees the version and start time set and the three
// values grow; afterwards they hold exactly the connection's byte counts
// of the loop and the pre-dedup bytes, and are no longer registered.
TEST_F(Znp4TargetObserve, LiveValuesGrowThenSettle) {
  const blk a = data_blocklet('a', 3000), b = data_blocklet('b', 2000),
            c = data_blocklet('c', 1000), d = data_blocklet('d', 700), e = data_blocklet('e', 500);
  const u64 total = 3000 + 2000 + 1000 + 700 + 500;
  hx_observe_t* observe = nullptr;
  ASSERT_EQ(hx_observe_create(&observe), 0u);
  struct reading {
    std::string rx, tx, pre_dedup, version, start;
  };
  std::vector<reading> live;
  zn::fake_parsed_script script;
  script.match = [&](const zn_parsed_blocklet&) {
    EXPECT_EQ(hx_observe_update(observe), 0u);
    live.push_back({value_of(observe, kRx), value_of(observe, kTx), value_of(observe, kPreDedup),
                    value_of(observe, "ZNP version"), value_of(observe, "Start Time")});
    return zn::match_entry{zn::match_answer::missing, 0};
  };
  parsed.set_script(script);

  std::string result = "not run", tag;
  u64 received = 0, sent = 0;
  std::string final_rx, final_tx, final_pre_dedup, version;
  std::vector<u64> registered_again;
  hx_test::CsPair pair;
  {
    hx_test::TransactionPeer peer(pair.server(), [&](transact_t* t) {
      cs_t* cs = tr_get_cs(t);
      const u64 received_before = cs_get_bytes_received(cs);
      const u64 sent_before = cs_get_bytes_sent(cs);
      u64 es = zn_znp4_replicate_target(link, t, 6, zn_znp4_store_options{}, 5, &tag, observe,
                                        log.get());
      received = cs_get_bytes_received(cs) - received_before;
      sent = cs_get_bytes_sent(cs) - sent_before;
      result = es ? es_text(es, 3) : "";
      if (es) es_free(es);
      final_rx = value_of(observe, kRx);
      final_tx = value_of(observe, kTx);
      final_pre_dedup = value_of(observe, kPreDedup);
      version = value_of(observe, "ZNP version");
      // Only a description nobody registers may be registered again.
      int stranger = 0;
      hx_observe_attach(observe, &stranger);
      for (const char* description : {kRx, kTx, kPreDedup}) {
        const u64 again = hx_observe_register(observe, constant_value, &stranger, description, 0);
        registered_again.push_back(again);
        if (again) es_free(again);
      }
      hx_observe_detach(observe, &stranger);
      tr_send_eot_x(t);
      tr_wait_eot_x(t);
      tr_end_x(t);
    });
    transact_t* t = tr_create(pair.client());
    tr_set_channel_count(t, 32);
    store(t, w::OPEN, 0, 5000, {a, b});
    store(t, 0, 2, 6700, {c, d});
    const w::menu_reply last = store(t, w::FINISH, 4, total, {e});
    EXPECT_EQ(last.error, "");
    w::finish(t);
    tr_destroy(t);
    peer.join();
  }
  hx_observe_destroy(observe);  // waits for ever if a context stayed attached

  EXPECT_EQ(result, "");
  EXPECT_FALSE(tag.empty());
  // One reading per new blocklet; the first of each menu: 0, 2, 4.
  ASSERT_EQ(live.size(), 5u);
  for (const reading& r : live) {
    EXPECT_EQ(r.version, "ZNP4");
    EXPECT_NE(r.start, "Unavailable");
    EXPECT_FALSE(r.start.empty());
  }
  EXPECT_EQ(live[0].pre_dedup, "0");
  EXPECT_EQ(live[2].pre_dedup, "5000");
  EXPECT_EQ(live[4].pre_dedup, "6700");
  EXPECT_EQ(live[0].tx, "0");  // nothing asked for yet
  EXPECT_GT(std::stoull(live[0].rx), 0u);
  for (size_t i : {size_t{2}, size_t{4}}) {
    EXPECT_GT(std::stoull(live[i].rx), std::stoull(live[i - 2].rx)) << i;
    EXPECT_GT(std::stoull(live[i].tx), std::stoull(live[i - 2].tx)) << i;
  }
  EXPECT_EQ(final_rx, std::to_string(received));
  EXPECT_EQ(final_tx, std::to_string(sent));
  EXPECT_EQ(final_pre_dedup, std::to_string(total));
  EXPECT_GT(std::stoull(final_rx), std::stoull(live[4].rx));
  EXPECT_EQ(version, "ZNP4");
  EXPECT_EQ(registered_again, (std::vector<u64>{0, 0, 0}));
}

// The handler observes on its transaction's observe object.
TEST_F(Znp4TargetObserve, TheHandlerObservesOnItsTransaction) {
  const blk a = data_blocklet('a', 3000);
  transact_t* server = nullptr;
  serving = [&](transact_t* t) { server = t; };
  std::string version, start, pre_dedup, rx;
  after = [&](int) {
    hx_observe_t* o = tr_get_observe(server);
    version = value_of(o, "ZNP version");
    start = value_of(o, "Start Time");
    pre_dedup = value_of(o, kPreDedup);
    rx = value_of(o, kRx);
  };
  run([&](transact_t* t) {
    open(t);
    EXPECT_EQ(store(t, w::OPEN | w::FINISH, 0, 3000, {a}).error, "");
    w::finish(t);
  });
  EXPECT_EQ(version, "ZNP4");
  EXPECT_NE(start, "Unavailable");
  EXPECT_EQ(pre_dedup, "3000");
  EXPECT_GT(std::stoull(rx), 3000u);
}

// "Update Reference Counts on Target" says whether the source asked for
// references, whatever the pool then adds.
TEST_F(Znp4TargetObserve, UpdateReferenceCountsOnTarget) {
  const std::string held = engine.put_blob(std::string(4000, 'h'));
  zn_settings_set_integer(link.settings, ZN_SETTING_UpdateReplicatedBlobReferenceCounts, 1);
  transact_t* server = nullptr;
  serving = [&](transact_t* t) { server = t; };
  std::string seen;
  after = [&](int) {
    seen = value_of(tr_get_observe(server), "Update Reference Counts on Target");
  };
  const struct {
    u32 count;
    const char* expected;
  } cases[] = {{0, "No"}, {3, "Yes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    seen.clear();
    u16 result = 0;
    run([&](transact_t* t) {
      open(t);
      w::tag_request(t, 0, held, 4000, c.count);
      result = w::read_tag_reply(t).result;
      w::finish(t);
    });
    EXPECT_EQ(result, 5);
    EXPECT_EQ(seen, c.expected);
  }
}

// The menu server tells how the source's menus want their blocklets
// handled, and the parsed store's operation statistics after each reply.
TEST_F(Znp4TargetObserve, TheMenuServersObservations) {
  transact_t* server = nullptr;
  serving = [&](transact_t* t) { server = t; };
  std::vector<std::string> seen;
  after = [&](int) {
    hx_observe_t* o = tr_get_observe(server);
    seen.clear();
    for (const char* d : {"Skip Compression", "Compressed Blocklets Enabled",
                          "Operation stats are valid", "Input bytes"}) {
      seen.push_back(value_of(o, d));
    }
  };
  const struct {
    u16 flags;
    char fill;
    std::vector<std::string> expected;
  } cases[] = {
      {0, 'p', {"No", "No", "Yes", "2000"}},
      {w::SKIP_COMPRESSION, 'q', {"Yes", "No", "Yes", "2000"}},
      {w::COMPRESSED, 'r', {"No", "Yes", "Yes", "2000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const blk b = data_blocklet(c.fill, 2000);
    run([&](transact_t* t) {
      open(t);
      EXPECT_EQ(store(t, w::OPEN | w::FINISH | c.flags, 0, 2000, {b}).error, "");
      w::finish(t);
    });
    EXPECT_EQ(seen, c.expected);
  }
}

// ------------------------------------------------------------------ log lines

struct log_case {
  const char* name;
  std::function<void(zn::fake_store_engine*, zn::fake_parsed_side*)> setup;  // may be empty
  std::function<void(transact_t*)> source;  // after open; ends the transaction
  u32 level;
  std::string text;  // the message, or a part of it when !exact
  bool exact;
};

// Each main path writes its line at its level.
TEST_F(Znp4TargetObserve, LogLines) {
  const blk x = data_blocklet('x', 1500), y = data_blocklet('y', 900),
            z = data_blocklet('z', 600);  // never stored: always asked for
  const std::string held = engine.put_blob(std::string(4000, 'h'));
  const std::string bad = engine.put_blob(std::string(4000, 'k'));
  engine.mark_corrupt(bad);
  const std::string unknown = md5("unknown"), empty = md5("");
  auto tag_request = [](const std::string& tag, u64 length, u32 count) {
    return [=](transact_t* t) {
      w::tag_request(t, 0, tag, length, count);
      w::read_tag_reply(t);
      w::finish(t);
    };
  };
  auto store_xy = [&](transact_t* t) {
    EXPECT_EQ(store(t, w::OPEN | w::FINISH, 0, 2400, {x, y}).error, "");
    w::finish(t);
  };
  const log_case cases[] = {
      {"version", nullptr, store_xy, LOG_DEBUG, "ZNP4 version 5.", true},
      {"cancel", nullptr,
       [&](transact_t* t) {
         w::menu(t, 5, w::OPEN | w::STORE, 0, 600, "", {z.e});
         w::read_blocklet_request(t);
         w::cancel(t);
         w::get(t, 4, 4);
         w::get(t, 4, 4);
         w::finish(t);
       },
       LOG_INFORMATION, "ZNP server cancelled.", true},
      {"retry",
       [](zn::fake_store_engine*, zn::fake_parsed_side* side) {
         // x is held (stored by the case before); its first lookup by hash
         // finds nothing.
         auto lost = std::make_shared<int>(1);
         zn::fake_parsed_script script;
         script.not_found = [lost](const zn_parsed_blocklet&) { return (*lost)-- > 0; };
         side->set_script(script);
       },
       store_xy, LOG_INFORMATION, "Replicating by hash failed. Requesting data. Retrying.", true},
      {"matched and incremented", nullptr, tag_request(held, 4000, 3), LOG_DEBUG,
       "Replication matched and incremented BLOB " + hex(held) + ".", true},
      {"matched", nullptr, tag_request(held, 4000, 0), LOG_DEBUG,
       "Replication matched BLOB " + hex(held) + ".", true},
      {"matched corrupt", nullptr, tag_request(bad, 4000, 1), LOG_DEBUG,
       "Replication matched corrupt BLOB " + hex(bad) + ".", true},
      {"not present", nullptr, tag_request(unknown, 1, 1), LOG_DEBUG,
       "Replication not present BLOB " + hex(unknown) + ".", true},
      {"tag not supported",
       [](zn::fake_store_engine*, zn::fake_parsed_side* side) {
         zn::fake_parsed_script script;
         script.sequence_tags = true;
         side->set_script(script);
       },
       tag_request(unknown, 1, 1), LOG_DEBUG,
       "Store parsed tag not supported BLOB " + hex(unknown) + ".", true},
      {"empty BLOB failed",
       [](zn::fake_store_engine*, zn::fake_parsed_side* side) {
         zn::fake_parsed_script script;
         script.create_failure = ZN_ERROR_FILE_IO;
         side->set_script(script);
       },
       tag_request(empty, 0, 1), LOG_DEBUG, "Replication failed on BLOB " + hex(empty) + ".", true},
      {"failure with a tag",
       [](zn::fake_store_engine*, zn::fake_parsed_side* side) {
         zn::fake_parsed_script script;
         script.create_failure = ZN_ERROR_FILE_IO;
         side->set_script(script);
       },
       tag_request(empty, 0, 1), LOG_ERROR, "Failed to replicate BLOB " + hex(empty) + ".", false},
      {"empty BLOB stored", nullptr, tag_request(empty, 0, 1), LOG_DEBUG,
       "Replication stored BLOB " + hex(empty) + ".", true},
      {"failure without a tag", nullptr,
       [&](transact_t* t) {
         w::entry narrow = x.e;
         narrow.hash.resize(8);  // not the pool's hash width
         w::menu(t, 5, w::OPEN | w::STORE, 0, 1500, "", {narrow});
         w::read_menu_reply(t);
         w::cancel(t);
         w::get(t, 4, 4);
         w::get(t, 4, 4);
         w::finish(t);
       },
       LOG_SEVERE, "Failed to replicate.", false},
  };
  for (const log_case& c : cases) {
    SCOPED_TRACE(c.name);
    parsed.set_script(zn::fake_parsed_script{});
    if (c.setup) c.setup(&engine, &parsed);
    LogLines lines(log.get());
    run([&](transact_t* t) {
      open(t);
      c.source(t);
    });
    const std::vector<LogLines::line> found = lines.containing(c.text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, c.level) << log_level_name(found[0].first);
    if (c.exact) {
      EXPECT_EQ(found[0].second, c.text);
    }
  }
}

// With the pool's operation logging on, each BLOB replicated in gets one
// Information line naming what it became, its tag, the peer and, for a
// stored one, its counts; with it off, none.
TEST_F(Znp4TargetObserve, OperationLogLines) {
  const blk x = data_blocklet('x', 1500), y = data_blocklet('y', 900);
  const std::string held = engine.put_blob(std::string(4000, 'h'));
  const std::string stored = zn::fake_store_engine::tag_of(x.data + y.data);
  auto tag_request = [](const std::string& tag, u32 count) {
    return [=](transact_t* t) {
      w::tag_request(t, 0, tag, 4000, count);
      w::read_tag_reply(t);
      w::finish(t);
    };
  };
  const struct {
    const char* name;
    bool logging;
    std::function<void(transact_t*)> source;
    std::string start, end;  // of the line; "" when none is written
  } cases[] = {
      {"stored", true,
       [&](transact_t* t) {
         store(t, w::OPEN | w::FINISH, 0, 2400, {x, y});  // both blocklets new
         w::finish(t);
       },
       "Replicated new BLOB " + hex(stored) + " from 127.0.0.1:", " B2 N2."},
      {"stored again, logging off", false,
       [&](transact_t* t) {
         store(t, w::OPEN | w::FINISH, 0, 2400, {x, y});
         w::finish(t);
       },
       "", ""},
      {"matching", true, tag_request(held, 3),
       "Replicated matching BLOB " + hex(held) + " from 127.0.0.1:", "."},
      {"skip reference", true, tag_request(held, 0),
       "Replicated skip reference BLOB " + hex(held) + " from 127.0.0.1:", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link.operation_logging = c.logging;
    LogLines lines(log.get());
    run([&](transact_t* t) {
      open(t);
      c.source(t);
    });
    const std::vector<LogLines::line> found = lines.containing("Replicated ");
    if (c.start.empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, LOG_INFORMATION);
    const std::string& line = found[0].second;
    EXPECT_EQ(line.substr(0, c.start.size()), c.start) << line;
    ASSERT_GT(line.size(), c.start.size() + c.end.size()) << line;
    EXPECT_EQ(line.substr(line.size() - c.end.size()), c.end) << line;
  }
}

}  // namespace zn_znp4_target_observe_test
}  // namespace
