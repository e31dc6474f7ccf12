// Test support for the stream handles: a session handle over either back
// end, with the fake engine's in-process store behind both; and the server
// end of the remote one for clients of its own (the API's tests).
//   local  - the fake engine registered, a local handle connected and
//            opened on it, a session handle over its pool;
//   remote - the in-process session server, whose TransactionStart begins
//            a session on an opened pool of the fake engine, whose
//            StreamBLOB runs the real server half on that session and whose
//            TransactionFinish ends it; a remote handle connected and
//            opened, a session handle created and started. The same
//            session serves the ZNP4Server store (the real target) and
//            StoreParsedTag (the real server half); the connection
//            negotiated ZNP4.
// Either way the test reads and seeds the store through engine(), and the
// fake's parsed side (parsed stores, matches, reference increments)
// through parsed(). Header-only.
#ifndef ZARNEL_SERVER_ZN_HANDLE_STREAM_TESTING_H
#define ZARNEL_SERVER_ZN_HANDLE_STREAM_TESTING_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "halvex/foundation/hx_error.h"
#include "halvex/net/hx_transact.h"
#include "zarnel/client/zn_blob_tag.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/client/zn_security_method.h"
#include "zarnel/engine/zn_engine_parsed_testing.h"
#include "zarnel/engine/zn_engine_testing.h"
#include "zarnel/server/zn_trans_stream_server.h"
#include "zarnel/session/zn_client.h"
#include "zarnel/session/zn_handle.h"
#include "zarnel/session/zn_session_handle.h"
#include "zarnel/session/zn_session_server_testing.h"
#include "zarnel/session/zn_session_testing.h"
#include "zarnel/session/zn_trans.h"
#include "zarnel/session/zn_trans_open.h"
#include "zarnel/session/zn_trans_query_server.h"
#include "zarnel/znp4/zn_znp4_target.h"

namespace zn_stream_handle_testing {

using zn_session_testing::text_of;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool remote() const = 0;
  // Ends the session and the connection (remote: the server has finished
  // with every stream once this returns). Once; the destructor calls it
  // when the test did not.
  virtual void close() = 0;
  zn_session_handle* session() const { return session_; }
  zn::fake_store_engine& engine() { return engine_; }
  zn::fake_parsed_side& parsed() { return parsed_; }

 protected:
  zn::fake_store_engine engine_;
  zn::fake_parsed_side parsed_{&engine_};
  zn_session_handle* session_ = nullptr;
};

class LocalBackend final : public Backend {
 public:
  LocalBackend() : registered_(&engine_) {
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_local(info, "/stores/local/");
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_LOCAL, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle_, info)), "");
    zn_connect_info_destroy(info);
    EXPECT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_FOREGROUND, 0, nullptr)), "");
    EXPECT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
  }
  ~LocalBackend() override { close(); }
  void close() override {
    if (!handle_) return;
    if (session_) {
      EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    }
    session_ = nullptr;
    EXPECT_EQ(text_of(zn_handle_close(handle_, true, false, nullptr)), "");
    zn_handle_destroy(handle_);
    handle_ = nullptr;
  }
  bool remote() const override { return false; }

 private:
  zn::scoped_store_engine registered_;
  zn_handle* handle_ = nullptr;
};

// The server end of a remote back end: the in-process session server,
// whose TransactionStart begins a session on an opened pool of `engine`,
// whose StreamBLOB runs the real server half on that session (without
// server access: no shared-memory segments) and whose TransactionFinish
// ends it; ZNP4Server, StoreParsedTag and StoreLocalBLOB run the real
// ZNP4 target and server halves on that session too. Serves what connects after serve();
// the client tells it the link compression its connection chose.
class StreamServer {
 public:
  explicit StreamServer(zn::fake_store_engine& engine) {
    EXPECT_EQ(engine.create_pool("/stores/fake", nullptr, &pool_), 0u);
    EXPECT_EQ(pool_->open(0, 0, nullptr), 0u);
    server_.script("TransactionStart", [this](transact_t* t) { return start(t); });
    server_.script("TransactionFinish", [this](transact_t* t) { return finish(t); });
    server_.script("StreamBLOB", [this](transact_t* t) {
      // The half decompresses what the client compresses with the method
      // the connection chose.
      return zn_trans_stream_server(t, log_.get(), served_, nullptr, compression_.load(), nullptr);
    });
    server_.script("ZNP4Server", [this](transact_t* t) {
      zn_znp4_server_link link;
      link.session = served_;
      link.settings = pool_->settings();
      link.timeout_ms = 30000;
      return zn_znp4_server_store(link, t, log_.get());
    });
    server_.script("StoreParsedTag", [this](transact_t* t) {
      return zn_trans_store_parsed_tag_server(t, log_.get(), served_);
    });
    // The BLOB queries on the same session, for the handle-level queries.
    server_.script("QueryBLOB", [this](transact_t* t) {
      return zn_trans_query_blob_server(t, log_.get(), served_);
    });
    server_.script("QueryBLOBLength", [this](transact_t* t) {
      return zn_trans_query_blob_length_server(t, log_.get(), served_);
    });
    server_.script("StoreLocalBLOB", [this](transact_t* t) {
      std::string root;
      {
        std::lock_guard<std::mutex> lock(root_mutex_);
        root = file_root_;
      }
      return zn_trans_store_local_blob_server(t, log_.get(), served_, root.c_str());
    });
  }
  ~StreamServer() {
    join();
    EXPECT_EQ(pool_->close(false, nullptr), 0u);
    pool_->destroy();
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Replaces one more half (the API's tests: a Hello that withholds
  // features); before serve().
  void script(const std::string& word, zn_session_testing::SessionServer::Half half) {
    server_.script(word, std::move(half));
  }
  // The FileWriteRoot StoreLocalBLOB confines its paths to ("": none).
  void set_file_root(const std::string& root) {
    std::lock_guard<std::mutex> lock(root_mutex_);
    file_root_ = root;
  }
  void serve(int count = 1) { server_.serve(count); }
  u16 port() const { return server_.port(); }
  void set_compression(u32 compression) { compression_ = compression; }
  // Waits until the clients have gone; a session they left is ended.
  void join() {
    server_.join();
    if (served_) {
      EXPECT_EQ(served_->end(), 0u);
    }
    served_ = nullptr;
  }
  // The wire names the connections carried ("|"-separated).
  std::string words() { return server_.words(); }
  // What Open shows the client.
  zn_settings* settings() { return server_.settings(); }
  // What the server halves logged.
  std::string server_log() { return log_.text(); }

 private:
  // The two brackets as the real halves answer them, over the test's pool.
  int start(transact_t* t) {
    const u64 es = served_ ? es_create(ZN_ERROR_CALL_ORDER, "A session is running.")
                           : pool_->begin_session(log_.get(), &served_);
    const int result = zn_session_testing::SessionServer::bracket(t, es);
    if (es) es_free(es);
    return result;
  }
  int finish(transact_t* t) {
    const u64 es = served_ ? served_->end() : 0;
    served_ = nullptr;
    const int result = zn_session_testing::SessionServer::bracket(t, es);
    if (es) es_free(es);
    return result;
  }

  zn_session_testing::CapturedLog log_;
  zn::pool_port* pool_ = nullptr;
  zn::session_port* served_ = nullptr;  // the session the server half serves
  std::atomic<u32> compression_{0};     // the connection's link compression
  std::mutex root_mutex_;
  std::string file_root_;  // StoreLocalBLOB's FileWriteRoot; under root_mutex_
  zn_session_testing::SessionServer server_;
};

class RemoteBackend final : public Backend {
 public:
  RemoteBackend() : server_(engine_) {
    zn_session_testing::set_client_identity();
    server_.serve();
    EXPECT_EQ(zn_credential_create_password(ZN_SECURITY_METHOD_NONE, nullptr, &credential_), 0u);
    zn_connect_info* info = zn_connect_info_create();
    zn_connect_info_set_remote(info, "127.0.0.1", server_.port(), "vs1", credential_);
    handle_ = zn_handle_create(ZN_HANDLE_TYPE_REMOTE, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(zn_handle_connect(handle_, info)), "");
    zn_connect_info_destroy(info);
    server_.set_compression(zn_client_get_compression(zn_handle_get_client(handle_)));
    EXPECT_EQ(text_of(zn_handle_open(handle_, ZN_RECOVER_BACKGROUND, 0, nullptr)), "");
    EXPECT_EQ(text_of(zn_session_handle_create(handle_, nullptr, &session_)), "");
    EXPECT_EQ(text_of(zn_session_handle_start(session_)), "");
  }
  ~RemoteBackend() override {
    close();
    zn_credential_destroy(credential_);
    zn_session_testing::reset_identity();
  }
  void close() override {
    if (!handle_) return;
    if (session_) {
      EXPECT_EQ(text_of(zn_session_handle_finish(session_)), "");
      EXPECT_EQ(text_of(zn_session_handle_destroy(session_, nullptr)), "");
    }
    EXPECT_EQ(text_of(zn_handle_end(handle_)), "");
    session_ = nullptr;
    zn_handle_destroy(handle_);
    handle_ = nullptr;
    server_.join();
  }
  bool remote() const override { return true; }
  // The wire names the connection carried ("|"-separated).
  std::string words() { return server_.words(); }
  // What the server halves logged.
  std::string server_log() { return server_.server_log(); }

 private:
  StreamServer server_;
  zn_credential* credential_ = nullptr;
  zn_handle* handle_ = nullptr;
};

inline std::unique_ptr<Backend> make_backend(bool remote) {
  if (remote) return std::make_unique<RemoteBackend>();
  return std::make_unique<LocalBackend>();
}

// Halvex started, then a back end.
inline std::unique_ptr<Backend> start_backend(bool remote) {
  zn_session_testing::start_halvex();
  return make_backend(remote);
}

// Closes and releases the back end; the fake engine must have seen every
// stream it made destroyed and every session ended.
inline void end_backend(std::unique_ptr<Backend>* backend) {
  (*backend)->close();
  const zn::fake_engine_counts c = (*backend)->engine().counts();
  EXPECT_EQ(c.streams, c.streams_destroyed);
  EXPECT_EQ(c.sessions, c.sessions_ended);
  backend->reset();
}

// Bytes that differ at every offset, so a misplaced piece shows.
inline std::string pattern(u64 size, u32 seed) {
  std::string s(size, '\0');
  u32 x = seed * 2654435761u + 1;
  for (u64 i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

inline std::string bytes_of(const zn_blob_tag& tag) {
  return std::string(reinterpret_cast<const char*>(zn_blob_tag_get_bytes(&tag)),
                     zn_blob_tag_get_width(&tag));
}

}  // namespace zn_stream_handle_testing

#endif
