// The dump context: what it carries, when a dump must stop (a terminating
// process first; a local dump never otherwise; a remote one when its
// client sent "Cancel" or its connection failed) and the checks that
// catch a context made wrong. The remote cases run a Dump transaction's
// server half against a scripted client on a loopback pair.
#include "zarnel/base/zn_dump_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "halvex/disk/hx_log.h"
#include "halvex/disk/hx_miscsys.h"
#include "halvex/disk/hx_observe.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_counter.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_rope.h"
#include "halvex/foundation/hx_stream.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_test_support.h"
#include "zarnel/base/zn_error.h"

namespace {
namespace zn_dump_context_test {

constexpr u64 kReadableWaitUs = 30000000;  // a bound on a hung peer, never reached

// The outermost text of a stack, freeing it.
std::string last_text(u64 es) {
  if (es == 0) return "";
  std::string text = es_message(es, es_count(es) - 1);
  es_free(es);
  return text;
}

class ZnDumpContext : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = log_create(nullptr, nullptr, nullptr);
    stream_ = os_create();
    diagnostics_ = dg_create();
  }
  void TearDown() override {
    dg_destroy(diagnostics_);
    os_destroy(stream_);
    log_destroy(log_);
  }

  log_object* log_ = nullptr;
  o_stream* stream_ = nullptr;
  dg_record* diagnostics_ = nullptr;
};

TEST_F(ZnDumpContext, LocalCarriesItsPartsAndNeverCancels) {
  zn_dump_context* c = zn_dump_context_create(stream_, diagnostics_, log_);
  EXPECT_EQ(zn_dump_context_get_stream(c), stream_);
  EXPECT_EQ(zn_dump_context_get_diagnostics(c), diagnostics_);
  EXPECT_EQ(zn_dump_context_get_log(c), log_);
  EXPECT_EQ(zn_dump_context_get_observe(c), nullptr);
  EXPECT_TRUE(zn_dump_context_is_local(c));
  for (int i = 0; i < 3; i++) EXPECT_EQ(zn_dump_context_check_cancel(c), 0u);
  zn_dump_context_destroy(c);
}

// A stopping thread ends any dump, local ones too, with its own text.
TEST_F(ZnDumpContext, TerminationCancelsFirst) {
  zn_dump_context* c = zn_dump_context_create(stream_, diagnostics_, log_);
  volatile u8 stop = 1;
  ms_set_thread_terminate_flag(&stop);
  const u64 es = zn_dump_context_check_cancel(c);
  ms_set_thread_terminate_flag(nullptr);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_EQ(last_text(es), "Operation has been terminated.");
  zn_dump_context_destroy(c);
}

TEST_F(ZnDumpContext, ChecksCatchAContextMadeWrong) {
  struct Row {
    const char* what;
    std::function<void()> make;
    const char* message;
  };
  const Row rows[] = {
      {"NULL", [] { zn_dump_context_check(nullptr); }, "Dump context is NULL."},
      {"remote without a package",
       [&] { zn_dump_context_create_remote(stream_, diagnostics_, log_, nullptr); },
       "Dump context local/p_tr conflict."},
      {"no log", [&] { zn_dump_context_create(stream_, diagnostics_, nullptr); },
       "Dump context does not have log object."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(hx::assertion_message(r.make), r.message);
  }
}

// The server half of one Dump transaction against a scripted client: the
// client writes `cancel_text` with its EOC on the cancel channel (none when
// NULL), then its EOT, and waits for ours.
class Conversation {
 public:
  explicit Conversation(const char* cancel_text) : server_(tr_create(pair_.server())) {
    client_ =
        std::make_unique<hx_test::TransactionPeer>(pair_.client(), [cancel_text](transact_t* t) {
          if (cancel_text != nullptr) tr_write_string_eoc_x(t, ZN_DUMP_CANCEL_CHANNEL, cancel_text);
          tr_send_eot_x(t);
          tr_wait_eot_x(t);
          tr_end_x(t);
        });
  }
  // A client whose connection is gone before it wrote anything.
  Conversation() : server_(tr_create(pair_.server())) { pair_.close_client(); }
  ~Conversation() {
    if (client_ != nullptr) client_->join();
    tr_destroy(server_);
  }

  transact_t* server() const { return server_; }

  // Checks between items as a dump does, each time once the connection
  // has something to read, until the dump must stop or the client's EOT is
  // in: the last answer.
  u64 dump_until_stopped(zn_dump_context* c) {
    for (int i = 0; i < 64; i++) {
      if (!tr_eot_received(server_)) cs_wait_readable(pair_.server(), kReadableWaitUs);
      const u64 es = zn_dump_context_check_cancel(c);
      if (es != 0 || tr_eot_received(server_)) return es;
    }
    return 0;
  }

  // Our EOT and the end of the transaction, after the client's EOT; the
  // client's error text ("" when it ended cleanly).
  std::string finish() {
    EXPECT_EQ(tr_wait_eot(server_), 0u);
    EXPECT_EQ(tr_send_eot(server_), 0u);
    EXPECT_EQ(tr_end(server_), 0u);
    client_->join();
    return client_->error();
  }

 private:
  hx_test::CsPair pair_;
  transact_t* server_ = nullptr;
  std::unique_ptr<hx_test::TransactionPeer> client_;
};

TEST_F(ZnDumpContext, TheClientsCancelStopsARemoteDumpAndStaysSeen) {
  Conversation talk("Cancel");
  zn_dump_context* c = zn_dump_context_create_remote(stream_, diagnostics_, log_, talk.server());
  EXPECT_FALSE(zn_dump_context_is_local(c));
  EXPECT_EQ(zn_dump_context_get_observe(c), tr_get_observe(talk.server()));
  u64 es = talk.dump_until_stopped(c);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_EQ(last_text(es), "Dump cancelled by remote client.");
  // Asked again after the client's EOT: answered without the package.
  EXPECT_EQ(talk.finish(), "");
  es = zn_dump_context_check_cancel(c);
  EXPECT_EQ(last_text(es), "Dump cancelled by remote client.");
  zn_dump_context_destroy(c);
}

// Only the exact text with its EOC cancels; a client that sends nothing
// there lets the dump run to its end.
TEST_F(ZnDumpContext, OtherTextOrNoneDoesNotCancelARemoteDump) {
  for (const char* text : {static_cast<const char*>(nullptr), "cancel", "Cancel "}) {
    SCOPED_TRACE(text != nullptr ? text : "(nothing)");
    Conversation talk(text);
    zn_dump_context* c = zn_dump_context_create_remote(stream_, diagnostics_, log_, talk.server());
    EXPECT_EQ(talk.dump_until_stopped(c), 0u);
    EXPECT_TRUE(tr_eot_received(talk.server()));
    EXPECT_EQ(zn_dump_context_check_cancel(c), 0u);
    zn_dump_context_destroy(c);
    EXPECT_EQ(talk.finish(), "");
  }
}

// A client whose connection is gone cannot read the dump: the package's
// failure while polling stops it as a cancel would.
TEST_F(ZnDumpContext, AFailedConnectionCancelsARemoteDump) {
  Conversation talk;
  zn_dump_context* c = zn_dump_context_create_remote(stream_, diagnostics_, log_, talk.server());
  const u64 es = talk.dump_until_stopped(c);
  EXPECT_EQ(es_code(es), ZN_ERROR_CANCELLED);
  EXPECT_EQ(last_text(es), "Dump cancelled by remote client.");
  zn_dump_context_destroy(c);
}

}  // namespace zn_dump_context_test
}  // namespace
