// Test helper: an appliance played in memory behind the pgn_wire table.
//
// Sessions are tokens, one per open; each knows the address it reached
// (the `sites` entry of the host it was opened with, or the host itself).
// OST and MI messages of server sessions are answered from the fields
// below; every message sent is recorded. Install with Use(), which also
// restores the real table when the fake is destroyed. Users, the login
// digest and interface entries follow the shared model of
// plugin/testing/fake_appliance.h, as vexa-sim does.
#ifndef KORVANE_PLUGIN_STSPI_PGN_WIRE_FAKE_H_
#define KORVANE_PLUGIN_STSPI_PGN_WIRE_FAKE_H_

#include <errno.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/messages/mi_xdr.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/messages/pgn_wire.h"
#include "plugin/testing/fake_appliance.h"

// Five static functions serve the wire table; they find the current object through Self() and
// answer from its public fields. A test fills the fields, calls Use(), runs the code under test
// and reads what was recorded. Session handles are token numbers cast to pointers, which
// token_host_ maps back to a host text and, through `sites`, to a Site. OST replies point into
// members of the object, so a later reply of the same kind overwrites them, while MI replies are
// written into the caller's struct. Objects nest: the newest one receives the calls until its
// destructor hands the place back.
class FakeAppliance {
 public:
  struct Site {
    std::string address;    // what remote_addr answers
    std::string server_id;  // what OST_IDENTITY answers
    bool opens = true;      // false: the session cannot be opened
    int identity_rc = 0;    // MI result of OST_IDENTITY
    int32_t identity_status = 0;
  };
  using Interface = fake_appliance::Interface;

  // The appliance.
  std::map<std::string, Site> sites;  // by host text; missing: address = host
  int session_error = -712;           // code of a session that cannot open
  uint32_t mi_protocol = 10;
  uint32_t ost_version = 12;
  // A non-zero rc is the result of the send itself and leaves the reply untouched; the status
  // travels inside a reply whose send returned 0.
  int version_rc = 0;
  int32_t version_status = 0;
  std::vector<Interface> interfaces;
  // Also the id OST_IDENTITY answers for a host without a Site, so such a host appears to be the
  // same server as the interface list's.
  std::string interfaces_id = "\x01\xAB";
  int interfaces_rc = 0;
  int32_t interfaces_status = 0;
  std::string user = "admin";
  std::string password = "secret";
  // When false, the attribute replies carry kind 0 and zero bytes, and Accepts checks logins
  // against a null challenge.
  bool send_challenge = true;
  unsigned char challenge[fake_appliance::kChallengeSize];
  uint64_t server_config = 0x4000000;
  int user_agent_rc = 0;
  // These three maps are read by OstSend alone; MI sends ignore them. A message without an entry
  // here has status 0.
  std::map<uint32_t, int32_t> status;          // record status per OST message
  std::map<uint32_t, ostLibError_t> lib_fail;  // OST send failure per message
  std::set<uint32_t> null_reply;               // OST messages answered NULL

  // What the plug-in did.
  std::vector<uint32_t> ost_sent;
  std::vector<uint32_t> mi_sent;
  std::vector<std::string> sessions_opened;  // host texts, in order
  std::set<int> open_sessions;               // tokens still open
  std::string last_open_name;
  std::string last_user;
  std::string last_agent, last_agent_server;
  int32_t last_operating_version = 0;

  // Fills the challenge with 0 to 63, so digests are the same in each run, and makes this object
  // the current one even before Use() is called.
  FakeAppliance() {
    for (int i = 0; i < 64; ++i) challenge[i] = static_cast<unsigned char>(i);
    outer_ = Self();
    Self() = this;
  }
  // Nested objects must be destroyed in reverse order of construction, or Self() would end up
  // pointing at the wrong one. The table is put back only if Use() ran, since previous_ holds
  // nothing before that.
  ~FakeAppliance() {
    if (installed_) pgn_wire_set(previous_);
    Self() = outer_;
  }
  FakeAppliance(const FakeAppliance&) = delete;
  FakeAppliance& operator=(const FakeAppliance&) = delete;

  // Call it once per object: a second call would save the fake table itself as the one to restore.
  // The table is static, so it outlives the object and is shared by nested ones.
  void Use() {
    static const pgn_wire_t kWire = {OstSend, MiSend, Session, Shutdown, RemoteAddr};
    previous_ = pgn_wire_set(&kWire);
    installed_ = true;
  }

  int Count(const std::vector<uint32_t>& sent, uint32_t msg) const {
    int n = 0;
    for (uint32_t m : sent) n += m == msg;
    return n;
  }
  // Still works after Shutdown, which leaves token_host_ alone. A handle that was never issued
  // gives an empty string.
  std::string AddressOf(const ost_mi_client_t* c) const {
    auto it = token_host_.find(Token(c));
    return it == token_host_.end() ? "" : Address(it->second);
  }

 private:
  // The function-local static gives a header-only class one shared pointer without a definition
  // elsewhere; returning a reference lets the constructor and destructor assign it.
  static FakeAppliance*& Self() {
    static FakeAppliance* self = nullptr;
    return self;
  }
  // Undoes Client(): handle 0x30 gives token 3. A null handle gives 0, which no session has.
  static int Token(const ost_mi_client_t* c) {
    return static_cast<int>(reinterpret_cast<uintptr_t>(c) >> 4);
  }
  // Token 1 becomes 0x10 and token 2 becomes 0x20. No object lies behind the handle, so it may be
  // compared and passed on but not dereferenced.
  static ost_mi_client_t* Client(int token) {
    return reinterpret_cast<ost_mi_client_t*>(static_cast<uintptr_t>(token) << 4);
  }
  // A Site whose address is empty counts like a missing one: the host text is the address.
  std::string Address(const std::string& host) const {
    auto it = sites.find(host);
    return it == sites.end() || it->second.address.empty() ? host : it->second.address;
  }
  // Null both for an unknown handle and for a host without a Site.
  const Site* SiteOf(const ost_mi_client_t* c) const {
    auto it = token_host_.find(Token(c));
    if (it == token_host_.end()) return nullptr;
    auto s = sites.find(it->second);
    return s == sites.end() ? nullptr : &s->second;
  }

  // The appliance's one user, logging in with `digest`.
  bool Accepts(const std::string& name, const unsigned char digest[16]) const {
    // The one-entry user map is built anew on each call, so a test may change user or password
    // between logins. An unknown name and a wrong digest both give false.
    return fake_appliance::check_login({{user, password}}, name,
                                       send_challenge ? challenge : nullptr,
                                       digest) == fake_appliance::Login::kAccepted;
  }

  // The message is recorded first, so failed sends count too. A lib_fail entry then wins over
  // null_reply, which wins over a status. No session is checked here.
  static ostLibError_t OstSend(void*, ost_message msg, ost_sts_error, void* request, void** reply) {
    FakeAppliance& f = *Self();
    f.ost_sent.push_back(msg);
    // The caller's reply pointer is not written on this path.
    if (f.lib_fail.count(msg)) return f.lib_fail[msg];
    if (f.null_reply.count(msg)) {
      *reply = nullptr;
      return OST_LIB_OK;
    }
    int32_t st = f.status.count(msg) ? f.status[msg] : 0;
    switch (msg) {
      case OST_CONFIG_GET_AUTH_ATTR:
        // Without the clearing, the challenge of an earlier reply would remain after
        // send_challenge is turned off.
        memset(&f.attr_, 0, sizeof(f.attr_));
        f.attr_.status = st;
        if (f.send_challenge) {
          f.attr_.auth.kind = 1;
          memcpy(f.attr_.auth.attr, f.challenge, 64);
        }
        *reply = &f.attr_;
        return OST_LIB_OK;
      case OST_AUTHENTICATE_CLIENT: {
        const ost_auth_credential* c = static_cast<const ost_auth_credential*>(request);
        f.last_user = c->u.digest.user;
        bool ok = c->kind == 1 && f.Accepts(f.last_user, c->u.digest.digest);
        // A configured status wins over the login result, so a test can have even a correct digest
        // refused.
        f.status_.status = st != 0 ? st : (ok ? 0 : static_cast<int32_t>(0x21E0001Du));
        *reply = &f.status_;
        return OST_LIB_OK;
      }
      case OST_OPEN_SERVER:
        f.last_open_name = static_cast<const ost_open_server_req*>(request)->server_name;
        memset(&f.open_, 0, sizeof(f.open_));
        f.open_.status = st;
        *reply = &f.open_;
        return OST_LIB_OK;
      case OST_GET_SERVER_CONFIG:
        f.config_ = {st, f.server_config, 0};
        *reply = &f.config_;
        return OST_LIB_OK;
      // Messages without a case of their own get a bare status, which is success unless the test
      // sets one.
      default:
        f.status_.status = st;
        *reply = &f.status_;
        return OST_LIB_OK;
    }
  }

  // Unlike OstSend, this needs an open session: a null handle, or one already shut down, gives
  // EINVAL, though the message is still recorded.
  static int MiSend(ost_mi_client_t* client, uint32_t msg, void* request, void* reply) {
    FakeAppliance& f = *Self();
    f.mi_sent.push_back(msg);
    if (client == nullptr || !f.open_sessions.count(Token(client))) return EINVAL;
    switch (msg) {
      case OST_GET_VERSION: {
        // Recorded before the failure check, so a test sees the offered version even when
        // version_rc makes the call fail.
        f.last_operating_version = static_cast<ost_get_version_req*>(request)->operating_version;
        if (f.version_rc != 0) return f.version_rc;
        auto* r = static_cast<ost_get_version_rep*>(reply);
        r->status = f.version_status;
        // Protocol in the high 16 bits, OST version in the low 16: the defaults 10 and 12 give
        // 0x000A000C.
        r->versions = static_cast<int32_t>((f.mi_protocol << 16) | f.ost_version);
        return 0;
      }
      case OST_USER_AGENT: {
        auto* r = static_cast<mi_user_agent_req*>(request);
        f.last_agent = r->user_agent;
        f.last_agent_server = r->server_name;
        return f.user_agent_rc;
      }
      case OST_INTERFACES: {
        if (f.interfaces_rc != 0) return f.interfaces_rc;
        auto* r = static_cast<mi_interfaces_rep*>(reply);
        memset(r, 0, sizeof(*r));
        r->status = f.interfaces_status;
        r->interfaces.interfaces_len = static_cast<u_int>(f.interfaces.size());
        // The extra element avoids a request for zero bytes, for which calloc may return null. The
        // array, the strdup texts and the id are not freed here; they pass to the receiver of the
        // reply.
        r->interfaces.interfaces_val =
            static_cast<mi_interface*>(calloc(f.interfaces.size() + 1, sizeof(mi_interface)));
        for (size_t i = 0; i < f.interfaces.size(); ++i) {
          r->interfaces.interfaces_val[i].address = strdup(f.interfaces[i].address.c_str());
          r->interfaces.interfaces_val[i].if_a = f.interfaces[i].weight;
          r->interfaces.interfaces_val[i].if_b = f.interfaces[i].cost;
        }
        SetId(&r->server_id, f.interfaces_id);
        return 0;
      }
      case OST_IDENTITY: {
        const Site* s = f.SiteOf(client);
        auto* r = static_cast<mi_identity_rep*>(reply);
        // Cleared before the failure check, so a failed call leaves a null id pointer instead of
        // stale data.
        memset(r, 0, sizeof(*r));
        if (s != nullptr && s->identity_rc != 0) return s->identity_rc;
        r->status = s == nullptr ? 0 : s->identity_status;
        SetId(&r->server_id, s == nullptr ? f.interfaces_id : s->server_id);
        return 0;
      }
      case OST_CONFIG_GET_AUTH_ATTR: {
        auto* r = static_cast<ost_get_auth_attr_rep*>(reply);
        memset(r, 0, sizeof(*r));
        if (f.send_challenge) {
          r->auth.kind = 1;
          memcpy(r->auth.attr, f.challenge, 64);
        }
        return 0;
      }
      case OST_AUTHENTICATE_CLIENT: {
        const ost_auth_credential* c = static_cast<const ost_auth_credential*>(request);
        f.last_user = c->u.digest.user;
        bool ok = f.Accepts(f.last_user, c->u.digest.digest);
        static_cast<ost_status_reply*>(reply)->status = ok ? 0 : static_cast<int32_t>(0x21E0001Du);
        return 0;
      }
      // The reply is left untouched for a message the fake does not model.
      default:
        return EBADMSG;
    }
  }

  // The id is counted, not NUL-terminated, so it may hold any byte: the default interfaces_id has
  // length 2. Empty text gives length 0 and a null pointer. The malloc block passes to the
  // receiver of the reply.
  static void SetId(mi_server_id* id, const std::string& text) {
    id->server_id_len = static_cast<u_int>(text.size());
    id->server_id_val = text.empty() ? nullptr : static_cast<char*>(malloc(text.size()));
    if (!text.empty()) memcpy(id->server_id_val, text.data(), text.size());
  }

  // The host is recorded even if the open is then refused. A host without a Site opens normally.
  static ost_mi_client_t* Session(const char* host, int, void*, ost_mi_log_fn_t, const char*, bool,
                                  int* err) {
    FakeAppliance& f = *Self();
    f.sessions_opened.push_back(host);
    auto s = f.sites.find(host);
    if (s != f.sites.end() && !s->second.opens) {
      *err = f.session_error;
      return nullptr;
    }
    // Incrementing first makes the first token 1, so no handle is null. Tokens are not reused, so
    // a stale handle cannot match a later session.
    int token = ++f.next_token_;
    f.open_sessions.insert(token);
    f.token_host_[token] = host;
    return Client(token);
  }
  static void Shutdown(ost_mi_client_t* client) { Self()->open_sessions.erase(Token(client)); }
  static std::string RemoteAddr(const ost_mi_client_t* client) { return Self()->AddressOf(client); }

  const pgn_wire_t* previous_ = nullptr;
  FakeAppliance* outer_ = nullptr;
  bool installed_ = false;
  int next_token_ = 0;
  std::map<int, std::string> token_host_;
  ost_get_auth_attr_rep attr_;
  // Shared by the login answer and the default case of OstSend, so each overwrites the other's
  // reply.
  ost_status_reply status_;
  ost_open_server_rep open_;
  ost_get_server_config_rep config_;
};

#endif  // KORVANE_PLUGIN_STSPI_PGN_WIRE_FAKE_H_
