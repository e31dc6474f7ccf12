// Authenticate over a connected loopback pair, each half on its own thread:
// the library's halves against each other, and each against a scripted
// peer written with OpenSSL alone (challenge, answer, proof and the session
// key computed here, not by the library).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "halvex/disk/hx_log.h"
#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_error.h"
#include "halvex/foundation/hx_exception.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/net/hx_clientsv.h"
#include "halvex/net/hx_socket.h"
#include "halvex/net/hx_transact.h"
#include "halvex/net/hx_transact_parcel_test_support.h"
#include "halvex/net/hx_transact_test_support.h"
#include "testsupport/test_pki.h"
#include "zarnel/client/zn_client_testing.h"
#include "zarnel/client/zn_credential.h"
#include "zarnel/config/zn_config.h"
#include "zarnel/session/zn_trans_auth.h"
#include "zarnel/session/zn_trans_auth_server.h"

namespace {
// The tests of this folder compile together in unity batches: this
// file's own names stay in a namespace of their own.
namespace zn_trans_auth_test {

using Bytes = std::vector<u8>;

// ---------------------------------------------------------------- plumbing

struct Lines {
  // The half under test logs from its own thread, so each access to lines in here takes this
  // mutex.
  std::mutex mutex;
  // Level and text in order of arrival. Lines pile up over all runs of a test unless it clears
  // them, as LibraryHalvesTable does before each case.
  std::vector<std::pair<u32, std::string>> lines;
  static void keep(void* arg, u32 level, const char*, const char*, const char*, const char*, u32,
                   const char* message) {
    auto* self = static_cast<Lines*>(arg);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.emplace_back(level, message);
  }
  bool has(u32 level, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines)
      if (l.first == level && l.second.find(part) != std::string::npos) return true;
    return false;
  }
  bool mentions(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

// Ends one side: no more writes, then read until the peer has ended too,
// so neither side's close can cut bytes the other still has to read.
void leave(cs_t* cs) {
  hx_socket_shutdown(cs_get_socket(cs), 1);
  u8 sink[4096];
  while (raw_read(cs, sink, sizeof sink) > 0) {
  }
}

using Body = std::function<void(transact_t*, cs_t*)>;

// Runs the two bodies on their own threads over one loopback pair. An
// assertion on either side is recorded (the tests run under a throwing
// handler) instead of ending the process.
struct Pair {
  // Written by whichever side asserts, a later message replacing an earlier one. It is not reset
  // between runs, so one assertion in a looped test still fails TearDown.
  std::string assertion;
  // Joins both threads before it returns, so callers may then read what the bodies stored through
  // pointers without a lock.
  void run(const Body& client, const Body& server) {
    hx_test::CsPair pair;
    std::mutex m;
    auto side = [&](cs_t* cs, const Body& body) {
      transact_t* t = tr_create(cs);
      try {
        // Only assertions are caught here. Any other C++ exception would leave the thread function
        // and end the process, so bodies wrap raising calls in hx_ex_try.
        body(t, cs);
      } catch (const hx::AssertionError& e) {
        std::lock_guard<std::mutex> lock(m);
        assertion = e.message();
      }
      // Reached after an assertion as well, so that the other side sees the connection end instead
      // of waiting for more.
      tr_destroy(t);
      leave(cs);
    };
    std::thread s([&] { side(pair.server(), server); });
    std::thread c([&] { side(pair.client(), client); });
    c.join();
    s.join();
  }
};

// Takes what has arrived on the channel, so callers wait for the EOC or EOT first. The returned
// buffer has to go back through mb_free; null gives empty bytes.
Bytes read_all(transact_t* t, u16 ch) {
  u64 n = 0;
  void* data = tr_read_available_x(t, ch, &n);
  Bytes out;
  if (data != nullptr) {
    out.assign(static_cast<u8*>(data), static_cast<u8*>(data) + n);
    mb_free(data);
  }
  return out;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes hash(bool sha256, const Bytes& in) {
  Bytes out(sha256 ? 32 : 20);
  if (sha256)
    SHA256(in.data(), in.size(), out.data());
  else
    SHA1(in.data(), in.size(), out.data());
  return out;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// No bounds check: from + n must not exceed the size, so callers test the length first.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + long(from), b.begin() + long(from + n));
}
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
bool contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct Method {
  u32 number;
  const char* name;
  bool sha256;
  bool encrypts;
};
// Tests pick entries by position: 0 is SHA-AES and 2 is SHA256-AES256, the encrypting method of
// each hash. Reordering the rows would change what they test.
const Method kPasswordMethods[] = {
    {4, "SHA-AES", false, true},
    {5, "SHA-None", false, false},
    {6, "SHA256-AES256", true, true},
    {7, "SHA256-None", true, false},
};

struct Credential {
  zn_credential* c = nullptr;
  Credential() = default;
  Credential(u32 method, const char* password) {
    // EXPECT, because a gtest ASSERT returns from the enclosing function in a way a constructor
    // does not permit.
    EXPECT_EQ(zn_credential_create_password(method, password, &c), 0u);
  }
  ~Credential() {
    if (c) zn_credential_destroy(c);
  }
};

// Owns the parsed list until the destructor clears it. server_half captures the object by
// reference, so it must outlive the run.
struct Methods {
  std::vector<zn_config_security_method> list;
  explicit Methods(const std::string& security) {
    EXPECT_EQ(zn_config_security_parse(security.c_str(), &list, nullptr), 0u);
  }
  ~Methods() { zn_config_security_clear(&list); }
};

// Sends the console log's lines to lines_ and installs an assertion handler that throws, so that
// an assertion on either thread of pair_ becomes a test failure in TearDown.
class Authenticate : public ::testing::Test {
 protected:
  void SetUp() override {
    zn_client_testing::start_halvex();
    log_ = log_create_console("zn_trans_auth_test");
    log_set_callback(log_, Lines::keep, &lines_);
  }
  void TearDown() override {
    log_destroy(log_);
    EXPECT_EQ(pair_.assertion, "");
  }

  // The library's server half; -1 when it raised to its dispatcher.
  Body server_half(const Methods& m, int* result) {
    // The reference and the pointer are used only when the body runs, so their targets must
    // outlive Pair::run. Tests start result at -2, which therefore still stands if the body never
    // ran.
    return [this, &m, result](transact_t* t, cs_t*) {
      *result = -1;
      hx_ex_try([&] { *result = zn_trans_authenticate_server(t, log_, m.list); });
    };
  }
  // The library's client half, then (after success and when asked) one
  // echo transaction through whatever the connection now speaks.
  Body client_half(const zn_credential* c, u64* es, bool* echoed) {
    // The error stack passes to the test, which has to free it. With echoed null the body stops
    // after authentication. A raise during the echo leaves *echoed as the test set it, false.
    return [c, es, echoed](transact_t* t, cs_t*) {
      *es = zn_trans_authenticate_client(t, c);
      if (*es || echoed == nullptr) return;
      hx_ex_try([&] {
        tr_write_string_x(t, 0, "ping");
        tr_send_eot_x(t);
        tr_wait_eot_x(t);
        *echoed = text(read_all(t, 0)) == "ping";
        tr_end_x(t);
      });
    };
  }
  // Answers the client's echo only when the half returned 0; after a refusal there is no further
  // transaction to serve.
  static Body echo_after(Body half, const int* result) {
    return [half, result](transact_t* t, cs_t* cs) {
      half(t, cs);
      if (*result == 0) {
        const u64 es = hx_test::echo_transaction(t, 16);
        if (es) es_free(es);
      }
    };
  }

  log_object* log_ = nullptr;
  Lines lines_;
  Pair pair_;
  // Declared last, so it is installed last and removed first, and it stays in force through SetUp
  // and TearDown.
  hx::ScopedAssertionHandler throwing_{as_throwing_handler};
};

// ---------------------------------------------------------------- both halves of the library

TEST_F(Authenticate, LibraryHalvesTable) {
  // Runs three fixed cases about method choice, then a right, a wrong and an empty password for
  // each password method: 3 + 4 * 3 = 15 cases. A successful one must also carry an echo over the
  // connection as it then stands.
  struct Case {
    std::string security;       // the virtual server's Security value
    std::string client_method;  // name as the user wrote it
    std::string client_password;
    u32 code;            // client's error code, 0: authenticated
    const char* first;   // the client's first message (prefix), or nullptr
    const char* logged;  // a server line (part), or nullptr
  };
  // In the second case the password matches, so the method alone causes the 10028. The third asks
  // in lower case for the second list entry, so the client's choice must beat the default.
  std::vector<Case> cases = {
      {"None", "None", "", 0, nullptr, nullptr},
      {"SHA256-AES256:a, SHA-AES:a", "SHA-None", "a", 10028,
       "You specified the \"SHA-None\" security method for this connection. However, the "
       "server uses security method(s) \"SHA256-AES256, SHA-AES\".",
       "The client rejected the security method."},
      {"SHA-None:x,SHA-AES:right", "sha-aes", "right", 0, nullptr,
       "The connection will be encrypted using AES-CBC from now on."},
  };
  for (const Method& m : kPasswordMethods) {
    const std::string sec = std::string(m.name) + ":right";
    cases.push_back({sec, m.name, "right", 0, nullptr, nullptr});
    // The server finds the wrong password in the challenge, and its "Bye" on channel 2 gives the
    // client the 10027.
    cases.push_back({sec, m.name, "wrong", 10027,
                     m.sha256 ? "Internal reference #3B8C2E19." : "Internal reference #AD286E52.",
                     "client provided incorrect password (X vs H(X) error)."});
    // The client gives up before any challenge, so the server logs a rejected method, not a wrong
    // password.
    cases.push_back({sec, m.name, "", 10027,
                     m.sha256 ? "Internal reference #AFCF5D0." : "Internal reference #77468D7D.",
                     "The client rejected the security method."});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + " / " + c.client_method + " / " + c.client_password);
    Methods methods(c.security);
    zn_credential* cred = nullptr;
    ASSERT_EQ(
        zn_credential_create_from_string(c.client_method.c_str(), c.client_password.c_str(), &cred),
        0u);
    u64 es = 0;
    bool echoed = false;
    int result = -2;
    {
      std::lock_guard<std::mutex> lock(lines_.mutex);
      // Without this, a line from an earlier case could satisfy the check of this one.
      lines_.lines.clear();
    }
    pair_.run(client_half(cred, &es, &echoed), echo_after(server_half(methods, &result), &result));
    zn_credential_destroy(cred);
    if (c.code == 0) {
      EXPECT_EQ(es, 0u) << (es ? es_text(es, ES_LAYOUT_LINE) : "");
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(echoed);
    } else {
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), c.code);
      // rfind with position 0 can match only at the start, so this is a prefix test. The cases
      // with an error code all set first, so no null reaches it.
      EXPECT_EQ(std::string(es_message(es, 0)).rfind(c.first, 0), 0u) << es_message(es, 0);
      EXPECT_EQ(result, 2);
      es_free(es);
    }
    if (c.logged) {
      EXPECT_TRUE(lines_.mentions(c.logged));
    }
    // This also forbids the word in ordinary log lines, which would fail the check without any
    // password being logged.
    EXPECT_FALSE(lines_.mentions("right"));  // no password in any line
  }
}

// The client has to object although the server asks for no password: it answers "Bye" on channel 1
// and the server closes. The reference is message 0, the explanation for the user message 1.
TEST_F(Authenticate, PasswordForNone) {
  Methods methods("None");
  Credential cred(4, "secret");
  cred.c->security_method = 1;  // a None credential that still holds a password
  u64 es = 0;
  int result = -2;
  pair_.run(client_half(cred.c, &es, nullptr), server_half(methods, &result));
  ASSERT_NE(es, 0u);
  EXPECT_EQ(es_code(es), 10027u);
  EXPECT_STREQ(es_message(es, 0), "Internal reference #C802D089.");
  EXPECT_EQ(std::string(es_message(es, 1)).rfind("You provided a password, but the server", 0), 0u);
  es_free(es);
  EXPECT_EQ(result, 2);
  EXPECT_TRUE(lines_.has(LOG_SEVERE, "The client rejected the security method."));
}

// The server's configuration is the same in both rounds; only the authority the client trusts
// changes, and with the other one both halves must fail. lines_ is not cleared, so the log check
// is meaningful in the first round only.
TEST_F(Authenticate, TlsWithTheTestPkiAndWithAWrongAuthority) {
  const auto& pki = test_pki::LoopbackSet::get();
  Methods methods("TLS-SHA256-AES256:" + pki.ca + ":" + pki.leaf + ":" + pki.leaf_key);
  for (const bool right_ca : {true, false}) {
    SCOPED_TRACE(right_ca);
    zn_credential* cred = nullptr;
    ASSERT_EQ(zn_credential_create_certificate_files(
                  8, ZN_CERTIFICATE_FORMAT_PEM, (right_ca ? pki.ca : pki.other_ca).c_str(),
                  pki.leaf.c_str(), pki.leaf_key.c_str(), nullptr, &cred),
              0u);
    u64 es = 0;
    bool echoed = false;
    int result = -2;
    pair_.run(client_half(cred, &es, &echoed), echo_after(server_half(methods, &result), &result));
    zn_credential_destroy(cred);
    if (right_ca) {
      EXPECT_EQ(es, 0u) << (es ? es_text(es, ES_LAYOUT_LINE) : "");
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(echoed);
      EXPECT_TRUE(lines_.has(LOG_INFORMATION,
                             "The connection will be encrypted using TLS-AES256 from now on."));
    } else {
      EXPECT_NE(es, 0u);
      es_free(es);
      EXPECT_EQ(result, 2);
    }
  }
}

// ---------------------------------------------------------------- a scripted server

enum class Fault {
  none,
  wrong_password,
  bad_channel_2,
  // The sealed answer is one byte short, 47 instead of 48 for SHA-1.
  bad_channel_3,
  // Sends the client's own X back as Y with a correct digest, so only a comparison with X can
  // reveal it.
  replayed_random,
  // One flipped bit in H(Y): right length, wrong digest.
  server_unproven,
  proof_rejected,
  bad_channel_4,
};

// The server's side of the exchange written with OpenSSL only.
struct ScriptedServer {
  ScriptedServer(Method m, std::string pw, Fault f = Fault::none)
      : method(m), password(std::move(pw)), fault(f) {}

  Method method;
  std::string password;
  Fault fault = Fault::none;
  // When set, the script reads what follows the transaction as raw bytes into after.
  bool capture = false;
  // What it saw.
  std::string chosen;
  bool challenge_ok = false;
  bool proof_ok = false;
  Bytes s;
  Bytes after;  // raw bytes of the connection after the transaction ended
  // Replaces a message before it is written: 0 the list, 1 the default
  // name, 2 the channel 2 word, 3 the answer, 4 the channel 4 word.
  std::function<Bytes(int, const Bytes&)> mutate;

  // Only the content can be replaced. The channel still closes with an EOC, so noise does not
  // leave the client waiting for the end of the message.
  void put(transact_t* t, u16 ch, int which, const Bytes& good) {
    const Bytes b = mutate ? mutate(which, good) : good;
    tr_write_eoc_x(t, ch, b.data(), b.size());
  }

  // Tests pass the object through std::ref, so the results land in the object they inspect later
  // and not in a copy. A raise, as when the client gives up midway, just ends the script.
  void operator()(transact_t* t, cs_t* cs) {
    hx_ex_try([&] { script(t, cs); });
  }
  void script(transact_t* t, cs_t* cs) {
    const bool sha = method.sha256;
    const size_t d = sha ? 32 : 20, w = sha ? 32 : 28, b = d + w;
    const Bytes k = hash(sha, hash(sha, bytes_of(password)));
    put(t, 5, 0, bytes_of(method.name));
    put(t, 1, 1, bytes_of(method.name));
    tr_wait_eoc_x(t, 1);
    const std::string answer = text(read_all(t, 1));
    chosen = text(read_all(t, 5));
    if (answer != "OK") return;
    tr_wait_eoc_x(t, 2);
    const Bytes challenge = read_all(t, 2);
    if (challenge.size() != b) return;
    const Bytes plain = hx_test::evp_cbc(challenge, k.data(), sha, false);
    const Bytes x = slice(plain, 0, w);
    challenge_ok = hash(sha, x) == slice(plain, w, d);
    if (fault == Fault::wrong_password || fault == Fault::bad_channel_2) {
      put(t, 2, 2, bytes_of(fault == Fault::wrong_password ? "Bye" : "Maybe"));
      return;
    }
    put(t, 2, 2, bytes_of("OK"));
    const Bytes y = fault == Fault::replayed_random ? x : Bytes(w, 0x5A);
    Bytes reply = cat(y, hash(sha, y));
    if (fault == Fault::server_unproven) reply[w] ^= 1;
    Bytes sealed = hx_test::evp_cbc(reply, k.data(), sha, true);
    if (fault == Fault::bad_channel_3) sealed.pop_back();
    put(t, 3, 3, sealed);
    tr_wait_eoc_x(t, 3);
    if (text(read_all(t, 3)) != "OK") return;
    s = hash(sha, cat(cat(k, x), y));
    tr_wait_eoc_x(t, 4);
    const Bytes proof = hx_test::evp_cbc(read_all(t, 4), s.data(), sha, false);
    // The size test comes first and protects the slice. For SHA-1, bytes 20 to 31 must be zero;
    // for SHA-256 that range is empty and all_of holds.
    proof_ok = proof.size() == 32 && hash(sha, slice(proof, 0, d)) == k &&
               std::all_of(proof.begin() + long(d), proof.end(), [](u8 v) { return v == 0; });
    if (fault == Fault::proof_rejected || fault == Fault::bad_channel_4) {
      put(t, 4, 4, bytes_of(fault == Fault::proof_rejected ? "Bye" : "Sure"));
      return;
    }
    put(t, 4, 4, bytes_of("OK"));
    tr_send_eot_x(t);
    tr_wait_eot_x(t);
    // Encryption is never enabled on this side, so a later read yields the bytes as the client put
    // them on the wire.
    tr_end_x(t);
    if (!capture) return;
    // Through the connection's own buffer: what the transaction package
    // read ahead of its last parcel is part of the next transaction.
    Bytes buffer(65536);
    // A single read may return less than was sent, so the test asks only for a minimum size.
    const i64 n = cs_read(cs, buffer.data(), i64(buffer.size()));
    if (n > 0) after.assign(buffer.begin(), buffer.begin() + n);
  }
};

// Checks the switch to encryption from outside: the script derives S itself, captures the client's
// next transaction, and the test looks for the marker before and after decrypting. The methods
// without encryption show that the marker is visible when nothing hides it.
TEST_F(Authenticate, NextTransactionIsEncryptedWithTheSessionKeyComputedIndependently) {
  const std::string marker = "plain marker of the next transaction";
  for (const Method& m : kPasswordMethods) {
    SCOPED_TRACE(m.name);
    ScriptedServer server{m, "phrase"};
    server.capture = true;
    // The user writes the name in lower case; the wire carries the table's.
    std::string lower = m.name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    zn_credential* cred = nullptr;
    ASSERT_EQ(zn_credential_create_from_string(lower.c_str(), "phrase", &cred), 0u);
    u64 es = 0;
    pair_.run(
        [&](transact_t* t, cs_t*) {
          es = zn_trans_authenticate_client(t, cred);
          if (es) return;
          hx_ex_try([&] {
            tr_write_string_x(t, 0, marker.c_str());
            // Does not wait for the peer's EOT, since the script only captures this transaction
            // and never answers it.
            tr_send_eot_x(t);
          });
        },
        std::ref(server));
    zn_credential_destroy(cred);
    ASSERT_EQ(es, 0u) << es_text(es, ES_LAYOUT_LINE);
    EXPECT_EQ(server.chosen, m.name);
    EXPECT_TRUE(server.challenge_ok);
    EXPECT_TRUE(server.proof_ok);
    ASSERT_GE(server.after.size(), 32u);
    if (!m.encrypts) {
      EXPECT_TRUE(contains(server.after, marker));
      continue;
    }
    EXPECT_FALSE(contains(server.after, marker));
    Bytes whole = server.after;
    // CBC needs whole 16-byte blocks, so a capture of 70 bytes is cut to 64.
    whole.resize(whole.size() / 16 * 16);
    EXPECT_TRUE(contains(hx_test::evp_cbc(whole, server.s.data(), m.sha256, false), marker));
  }
}

// Eight ways to fail, each under both hashes, give the 16 references. The rows follow the
// exchange: the client's own refusal first, then channels 2, 3 and 4.
TEST_F(Authenticate, SixteenInternalReferences) {
  const struct {
    Fault fault;
    bool empty_password;
    u32 code;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {Fault::none, true, 10027, "77468D7D", "AFCF5D0"},
      {Fault::wrong_password, false, 10027, "AD286E52", "3B8C2E19"},
      {Fault::bad_channel_2, false, 10021, "50C8C140", "D3F70C8E"},
      {Fault::bad_channel_3, false, 10021, "CC9829D4", "B8C7A8AC"},
      {Fault::replayed_random, false, 10021, "7FB5A33D", "B2E77352"},
      {Fault::server_unproven, false, 10021, "BA543092", "F7AD2B56"},
      {Fault::proof_rejected, false, 10021, "54502071", "F548076D"},
      {Fault::bad_channel_4, false, 10021, "44C83DE9", "B2D58CC7"},
  };
  for (const Method& m : {kPasswordMethods[0], kPasswordMethods[2]}) {
    for (const auto& c : cases) {
      const std::string reference =
          std::string("Internal reference #") + (m.sha256 ? c.sha256 : c.sha1) + ".";
      SCOPED_TRACE(reference);
      ScriptedServer server{m, "phrase", c.fault};
      Credential cred(m.number, c.empty_password ? "" : "phrase");
      u64 es = 0;
      pair_.run(client_half(cred.c, &es, nullptr), std::ref(server));
      ASSERT_NE(es, 0u);
      EXPECT_EQ(es_code(es), c.code);
      EXPECT_EQ(es_message(es, 0), reference);
      EXPECT_EQ(es_count(es), 2u);
      es_free(es);
    }
  }
}

// ---------------------------------------------------------------- a scripted client

// The client's side written with OpenSSL only, against the library's
// server half; each field can be replaced.
struct ScriptedClient {
  ScriptedClient(Method m, std::string pw) : method(m), password(std::move(pw)) {}

  Method method;
  std::string password;
  std::string answer = "OK";
  std::string name;  // "" : the method's name
  Bytes x;           // empty: 0x33 bytes
  // Below zero the challenge goes out as sealed; otherwise it is cut, or padded with 0x44, to this
  // many bytes.
  i64 challenge_size = -1;
  // What it saw.
  std::string list, default_name, word2, word4;
  bool eot = false;

  void operator()(transact_t* t, cs_t*) {
    hx_ex_try([&] { script(t); });
  }
  void script(transact_t* t) {
    const bool sha = method.sha256;
    const size_t d = sha ? 32 : 20, w = sha ? 32 : 28;
    const Bytes k = hash(sha, hash(sha, bytes_of(password)));
    // The transaction's name, which a dispatcher would read. The tests call the server half
    // directly, and authenticate_x does not read channel 0.
    tr_write_string_eoc_x(t, 0, "Authenticate");
    // The server writes the list on channel 5 before the default on channel 1, so the end of
    // channel 1 means that both are here.
    tr_wait_eoc_x(t, 1);
    default_name = text(read_all(t, 1));
    list = text(read_all(t, 5));
    // The choice must go out before the answer, because the server looks at channel 5 as soon as
    // channel 1 has ended.
    tr_write_string_eoc_x(t, 5, (name.empty() ? std::string(method.name) : name).c_str());
    tr_write_string_eoc_x(t, 1, answer.c_str());
    if (answer != "OK") return;
    const Bytes xs = x.empty() ? Bytes(w, 0x33) : x;
    Bytes sealed = hx_test::evp_cbc(cat(xs, hash(sha, xs)), k.data(), sha, true);
    if (challenge_size >= 0) sealed.resize(size_t(challenge_size), 0x44);
    tr_write_eoc_x(t, 2, sealed.data(), sealed.size());
    tr_wait_eoc_x(t, 2);
    word2 = text(read_all(t, 2));
    if (word2 != "Bye") return;  // the exchange would go on: stop here
    tr_wait_eot_x(t);
    eot = true;
    (void)d;
  }
};

Bytes g_fixed_y;
// Fills the whole request even if g_fixed_y is shorter: a SHA-256 server asking for 32 bytes gets
// the 28 set by ServerRefusals and four zeros.
void fixed_y(void* buffer, u64 length) {
  std::memset(buffer, 0, length);
  std::memcpy(buffer, g_fixed_y.data(), std::min<u64>(length, g_fixed_y.size()));
}

// Each case bends one field of an otherwise correct client and names the log line it must cause.
// Lines are not cleared in between, so the expected texts have to be distinct.
TEST_F(Authenticate, ServerRefusals) {
  const Method sha_aes = kPasswordMethods[0];
  const Method sha256 = kPasswordMethods[2];
  struct Case {
    const char* what;
    std::string security;
    ScriptedClient client;
    const char* logged;
    u32 level;
    const char* word2;  // the server's answer on channel 2, nullptr: none
  };
  std::vector<Case> cases;
  {
    ScriptedClient c{sha_aes, "phrase"};
    c.challenge_size = 47;
    cases.push_back({"a 47-byte challenge", "SHA-AES:phrase", c,
                     "In SHA-AES authentication, client provided wrong length AES(X;H(X)).",
                     LOG_SEVERE, "Bye"});
  }
  {
    ScriptedClient c{sha256, "phrase"};
    // One more than the 64 of SHA-256: an overlong message has to be refused too, not cut to size.
    c.challenge_size = 65;
    cases.push_back({"a 65-byte challenge", "SHA256-AES256:phrase", c,
                     "In SHA256-AES256 authentication, client provided wrong length "
                     "AES256(X;H(X)).",
                     LOG_SEVERE, "Bye"});
  }
  {
    ScriptedClient c{sha_aes, "phrase"};
    // Accepting this would let a client skip the password.
    c.name = "None";
    cases.push_back({"None on a list without it", "SHA-AES:phrase", c,
                     "An error occurred in the client/server transaction. In Auth.chan2, server "
                     "was expecting an authentication method, received \"None\".",
                     LOG_SEVERE, nullptr});
  }
  {
    ScriptedClient c{sha_aes, "phrase"};
    // Same hash and password but no encryption; the server must hold the client to its list.
    c.name = "SHA-None";
    cases.push_back({"a method the list lacks", "SHA-AES:phrase", c,
                     "In Auth.chan2, server was expecting an authentication method, received "
                     "\"SHA-None\".",
                     LOG_SEVERE, nullptr});
  }
  {
    ScriptedClient c{sha_aes, "phrase"};
    c.answer = "Maybe";
    cases.push_back({"neither OK nor Bye", "SHA-AES:phrase", c,
                     "An error occurred in the client/server transaction. In Auth.chan1, server "
                     "was expecting \"OK\" or \"Bye\", received \"Maybe\".",
                     LOG_SEVERE, nullptr});
  }
  {
    ScriptedClient c{sha_aes, "phrase"};
    c.x = Bytes(28, 0x77);  // the server's Y, by the seam below
    cases.push_back({"X equal to Y", "SHA-AES:phrase", c,
                     "In a coincidence that defies the imagination, two 224-bit random numbers "
                     "generated by the client and the server are identical.",
                     LOG_FATAL, "Bye"});
  }
  g_fixed_y = Bytes(28, 0x77);
  // Applies to every case, but only the last sends X equal to Y; the others use 0x33. The loop
  // contains no ASSERT that could leave the test before the reset, and both calls are made while
  // no server thread runs.
  zn_trans_auth_server_set_random_source(fixed_y);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Methods methods(c.security);
    int result = -2;
    pair_.run(std::ref(c.client), server_half(methods, &result));
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(lines_.has(c.level, c.logged));
    EXPECT_EQ(c.client.list, c.security.substr(0, c.security.find(':')));
    if (c.word2) {
      EXPECT_EQ(c.client.word2, c.word2);
      EXPECT_TRUE(c.client.eot);
    }
  }
  zn_trans_auth_server_set_random_source(nullptr);
}

// Names come out in the table's spelling whatever the configuration used, and without the
// passwords. The second call finds the text of the first in out and must assert.
TEST_F(Authenticate, MethodListText) {
  Methods methods("SHA256-AES256:a, sha-aes:b, None");
  std::string out;
  zn_security_methods_text(methods.list, &out);
  EXPECT_EQ(out, "SHA256-AES256, SHA-AES, None");
  EXPECT_EQ(hx::assertion_message([&] { zn_security_methods_text(methods.list, &out); }),
            "zn_security_methods_text: Rope is not empty.");
}

// ---------------------------------------------------------------- mutation

// Every input of each half, mutated at random within bounds: each half ends
// with an error or a close, never an assertion (the throwing handler would
// record it) and never a crash.
TEST_F(Authenticate, BoundedRandomMutationGivesErrorsOnly) {
  // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937 random(20261214);
  auto pick = [&](u32 n) { return u32(random() % n); };
  auto noise = [&](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = u8(random());
    return b;
  };
  const Method m = kPasswordMethods[0];
  Methods methods("SHA-AES:phrase, None");
  Credential cred(4, "phrase");
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    // The client half against a server whose every message may be noise.
    const u32 target = pick(5);
    u64 es = 0;
    ScriptedServer server{m, "phrase"};
    server.mutate = [&](int which, const Bytes& good) {
      return int(target) == which ? noise(pick(300)) : good;
    };
    pair_.run(client_half(cred.c, &es, nullptr), std::ref(server));
    // The list and the default only choose: one of them still names the
    // method. Noise in any later message fails the exchange.
    if (target >= 2) {
      EXPECT_NE(es, 0u);
    }
    if (es) es_free(es);

    // The server half against a client whose every message may be noise.
    const u32 client_target = pick(5);
    ScriptedClient client{m, "phrase"};
    if (client_target == 0) client.answer = text(noise(pick(300)));
    // At least one byte, as an empty name makes the script send the method's own.
    if (client_target == 1) client.name = text(noise(1 + pick(300)));
    if (client_target == 2) client.challenge_size = i64(pick(100));
    if (client_target == 3) client.x = noise(28);
    if (client_target == 4) client.password = text(noise(pick(20)));
    int result = -2;
    pair_.run(std::ref(client), server_half(methods, &result));
    // Holds even for a valid challenge: the script stops after the "OK" on channel 2 and sends no
    // proof, so the server cannot reach ZN_TRANS_DONE.
    EXPECT_NE(result, 0);
  }
}

}  // namespace zn_trans_auth_test
}  // namespace
