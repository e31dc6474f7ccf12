// The handle query iterator: a remote session pages QueryAllBLOBs by 1024
// against the real server half over the fake port (2500 BLOBs in three
// transactions, each BLOB once; 1024 BLOBs in two; a start tag; a server
// error mid-listing); a local session (borrowed over the fake session)
// goes through the port's query iterator; a tag of another width is
// refused before anything runs; a terminating thread's next answers 10017.
#include "zarnel/admin/zn_handle_query.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "zarnel/admin/zn_admin_testing.h"
#include "zarnel/admin/zn_trans_query_all_blobs_server.h"
#include "zarnel/base/zn_error.h"
#include "zarnel/base/zn_progress_testing.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/settings/zn_settings.h"

namespace zn_handle_query_test {

using zn_admin_testing::FakeMaintenance;
using zn_admin_testing::FakeSession;
using zn_session_testing::CapturedLog;
using zn_session_testing::SessionServer;
using zn_session_testing::text_of;

std::string tag(u64 n, u64 width) {
  char text[40];
  std::snprintf(text, sizeof text, "h%030lu", static_cast<unsigned long>(n));
  return std::string(text).substr(31 - width);
}

std::string tag_of(const zn::blob_attributes& a) {
  return std::string(reinterpret_cast<const char*>(a.tag), a.tag_length);
}

// Every record to the end (or the first error, returned).
u64 drain(zn_handle_query_iterator* it, log_object* log, std::vector<zn::blob_attributes>* out) {
  for (;;) {
    zn::blob_attributes a;
    if (u64 es = zn_handle_query_iterator_next(it, log, &a)) return es;
    if (a.tag_length == 0) return 0;
    out->push_back(a);
  }
}

// The pool behind a borrowed session: settings at their defaults.
class SettingsPool final : public zn::pool_port {
 public:
  SettingsPool() : settings_(zn_settings_create()) { zn_settings_set_defaults(settings_); }
  ~SettingsPool() override { zn_settings_destroy(settings_); }
  u64 open(u32, u32, log_object*) override { return 0; }
  u64 close(bool, log_object*) override { return 0; }
  zn_settings* settings() override { return settings_; }
  const char* root_directory() const override { return "/stores/borrowed/"; }
  u64 attach_observe(hx_observe_t*) override { return 0; }
  u64 detach_observe() override { return 0; }
  void destroy() override {}

 private:
  zn_settings* settings_;
};

class HandleQueryTest : public zn_session_testing::ConnectInfoSuite {
 protected:
  void TearDown() override {
    if (session_) EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    if (handle_) {
      EXPECT_EQ(text_of(zn_handle_end(handle_)), "");
      zn_handle_destroy(handle_);
    }
    server_.join();
    ConnectInfoSuite::TearDown();
  }

  // A remote session handle whose server answers QueryAllBLOBs with the
  // real half over `port_` holding `count` BLOBs.
  void connect_remote(u64 count) {
    server_.script("QueryAllBLOBs", [this](transact_t* t) {
      return zn_trans_query_all_blobs_server(t, log_.get(), &engine_session_);
    });
    // The fake is filled before the server thread starts.
    width_ = zn_settings_get_tag_width(server_.settings());
    port_.tag_width = width_;
    for (u64 i = 0; i < count; i++)
      port_.query_rows.push_back(FakeMaintenance::attributes(tag(i, width_), i));
    server_.serve();
    zn_connect_info_set_remote(info_, "127.0.0.1", server_.port(), "vs1", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    ASSERT_EQ(text_of(zn_handle_connect(handle_, info_)), "");
    ASSERT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
    ASSERT_EQ(zn_session_handle_get_tag_length(session_), width_);
  }

  // The start tags of the QueryAllBLOBs transactions served so far.
  std::vector<std::string> starts() const {
    std::vector<std::string> s;
    for (const auto& c : port_.calls())
      if (c.method == "create_query_iterator") s.push_back(c.bytes);
    return s;
  }

  CapturedLog log_;
  FakeMaintenance port_;
  FakeSession engine_session_{&port_};
  SessionServer server_;
  zn_handle* handle_ = nullptr;
  zn_session_handle* session_ = nullptr;
  u64 width_ = 0;
};

// 2500 BLOBs: three pages (from the first, then from the last tag of each
// full page), every BLOB once and in order, with its figures.
TEST_F(HandleQueryTest, RemotePagesReturnEachBlobOnce) {
  connect_remote(2500);
  zn_handle_query_iterator* it = nullptr;
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(session_, log_.get(), &it)), "");
  EXPECT_EQ(port_.methods(), "");  // nothing asked before the first next
  std::vector<zn::blob_attributes> all;
  EXPECT_EQ(text_of(drain(it, log_.get(), &all)), "");
  zn::blob_attributes after;
  EXPECT_EQ(text_of(zn_handle_query_iterator_next(it, log_.get(), &after)), "");
  EXPECT_EQ(after.tag_length, 0u);
  zn_handle_query_iterator_destroy(it);
  ASSERT_EQ(all.size(), 2500u);
  for (u64 i = 0; i < all.size(); i++) {
    ASSERT_EQ(tag_of(all[i]), tag(i, width_)) << i;
    EXPECT_EQ(all[i].length, FakeMaintenance::attributes("", i).length);
    EXPECT_EQ(all[i].highest_cluster, i + 9);
  }
  EXPECT_EQ(starts(), (std::vector<std::string>{"", tag(1023, width_), tag(2046, width_)}));
}

// Page boundaries and start tags: a store of exactly one page needs a
// second transaction to see the end; a start tag is where the listing
// begins, inclusive.
TEST_F(HandleQueryTest, RemoteBoundariesAndStartTag) {
  connect_remote(1024);
  zn_handle_query_iterator* it = nullptr;
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(session_, log_.get(), &it)), "");
  std::vector<zn::blob_attributes> all;
  EXPECT_EQ(text_of(drain(it, log_.get(), &all)), "");
  zn_handle_query_iterator_destroy(it);
  EXPECT_EQ(all.size(), 1024u);
  EXPECT_EQ(starts(), (std::vector<std::string>{"", tag(1023, width_)}));

  port_.clear();
  const std::string start = tag(1000, width_);
  ASSERT_EQ(text_of(zn_handle_query_iterator_create_from(session_, log_.get(),
                                                         reinterpret_cast<const u8*>(start.data()),
                                                         static_cast<u32>(start.size()), &it)),
            "");
  all.clear();
  EXPECT_EQ(text_of(drain(it, log_.get(), &all)), "");
  zn_handle_query_iterator_destroy(it);
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(tag_of(all.front()), start);
  EXPECT_EQ(starts(), std::vector<std::string>{start});

  // A tag of another width never leaves the client.
  port_.clear();
  it = nullptr;
  EXPECT_EQ(text_of(zn_handle_query_iterator_create_from(session_, log_.get(),
                                                         reinterpret_cast<const u8*>(start.data()),
                                                         static_cast<u32>(start.size() - 1), &it)),
            "10018: The specified tag was an incorrect length. Expected " + std::to_string(width_) +
                " characters.");
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(port_.methods(), "");
}

// A server error in the second page is the next's error, with the outputs
// cleared; the records of the first page came through.
TEST_F(HandleQueryTest, RemoteServerErrorIsReturned) {
  connect_remote(1500);
  zn_handle_query_iterator* it = nullptr;
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(session_, log_.get(), &it)), "");
  zn::blob_attributes a;
  ASSERT_EQ(text_of(zn_handle_query_iterator_next(it, log_.get(), &a)), "");
  port_.fail("create_query_iterator", 10001, "Fake corruption.");
  std::vector<zn::blob_attributes> rest;
  EXPECT_EQ(text_of(drain(it, log_.get(), &rest)), "10001: Fake corruption.");
  EXPECT_EQ(rest.size(), 1023u);
  EXPECT_EQ(text_of(zn_handle_query_iterator_next(it, log_.get(), &a)), "10001: Fake corruption.");
  EXPECT_EQ(a.tag_length, 0u);
  EXPECT_EQ(a.value, -1);
  zn_handle_query_iterator_destroy(it);
  EXPECT_EQ(port_.count("create_query_iterator"), 3);
}

// A local session: the port's query iterator from the first BLOB or from
// a start tag; the end record after the last.
TEST_F(HandleQueryTest, LocalGoesThroughThePort) {
  SettingsPool pool;
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create_borrowed(&pool, &engine_session_, log_.get(), &s)),
            "");
  width_ = zn_session_handle_get_tag_length(s);
  port_.tag_width = width_;
  for (u64 i = 0; i < 5; i++)
    port_.query_rows.push_back(FakeMaintenance::attributes(tag(i, width_), i));

  zn_handle_query_iterator* it = nullptr;
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(s, log_.get(), &it)), "");
  std::vector<zn::blob_attributes> all;
  EXPECT_EQ(text_of(drain(it, log_.get(), &all)), "");
  zn_handle_query_iterator_destroy(it);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(tag_of(all[4]), tag(4, width_));
  EXPECT_EQ(port_.destroys(), 1);  // the port goes with the iterator

  const std::string start = tag(3, width_);
  ASSERT_EQ(text_of(zn_handle_query_iterator_create_from(s, log_.get(),
                                                         reinterpret_cast<const u8*>(start.data()),
                                                         static_cast<u32>(start.size()), &it)),
            "");
  all.clear();
  EXPECT_EQ(text_of(drain(it, log_.get(), &all)), "");
  zn_handle_query_iterator_destroy(it);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(port_.last("create_query_iterator").bytes, start);

  // A tag of another width never reaches the store.
  port_.clear();
  EXPECT_EQ(text_of(zn_handle_query_iterator_create_from(s, log_.get(),
                                                         reinterpret_cast<const u8*>(start.data()),
                                                         static_cast<u32>(start.size() + 1), &it)),
            "10018: The specified tag was an incorrect length. Expected " + std::to_string(width_) +
                " characters.");
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(port_.count("create_query_iterator"), 0);

  // The port's error reaches the caller with the outputs cleared.
  port_.query_fail_at = 2;
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(s, log_.get(), &it)), "");
  zn::blob_attributes a;
  EXPECT_EQ(text_of(zn_handle_query_iterator_next(it, log_.get(), &a)), "");
  EXPECT_EQ(text_of(zn_handle_query_iterator_next(it, log_.get(), &a)),
            "10017: Transaction has been canceled.");
  EXPECT_EQ(a.tag_length, 0u);
  EXPECT_EQ(a.value, -1);
  zn_handle_query_iterator_destroy(it);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
}

// An engine without maintenance answers 7 at create; a terminating
// thread's next answers 10017 after the record it took.
TEST_F(HandleQueryTest, NoPortAndTermination) {
  SettingsPool pool;
  FakeSession in_memory(nullptr, true);
  zn_session_handle* s = nullptr;
  ASSERT_EQ(text_of(zn_session_handle_create_borrowed(&pool, &in_memory, log_.get(), &s)), "");
  zn_handle_query_iterator* it = nullptr;
  EXPECT_EQ(text_of(zn_handle_query_iterator_create(s, log_.get(), &it)),
            "7: Zarnel feature is not supported.");
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");

  ASSERT_EQ(text_of(zn_session_handle_create_borrowed(&pool, &engine_session_, log_.get(), &s)),
            "");
  width_ = zn_session_handle_get_tag_length(s);
  port_.tag_width = width_;
  for (u64 i = 0; i < 3; i++)
    port_.query_rows.push_back(FakeMaintenance::attributes(tag(i, width_), i));
  ASSERT_EQ(text_of(zn_handle_query_iterator_create(s, log_.get(), &it)), "");
  std::string first;
  std::string second;
  std::thread worker([&] {
    zn::blob_attributes a;
    first = text_of(zn_handle_query_iterator_next(it, log_.get(), &a));
    zn_progress_testing::stop_here();
    second = text_of(zn_handle_query_iterator_next(it, log_.get(), &a));
  });
  worker.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(second.substr(0, 6), "10017:");
  zn_handle_query_iterator_destroy(it);
  EXPECT_EQ(text_of(zn_session_handle_destroy(s, nullptr)), "");
}

}  // namespace zn_handle_query_test
