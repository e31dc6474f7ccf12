// vexa-sim: the storage server, its users and its interfaces. See
// sim_service.h.
#include <string.h>

#include <algorithm>

#include "plugin/testing/fake_appliance.h"
#include "plugin/xcomm/md5.h"
#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

using fake_appliance::parse_interface;
// get_auth_attr copies the connection's challenge into the reply by the reply field's size, and
// check_login takes the same bytes, so the two sizes must stay equal.
static_assert(OST_AUTH_ATTR_SIZE == fake_appliance::kChallengeSize);

void no_op(Call& c) {
  ost_noop_rep r = {0};
  c.ok(&r);
}

void get_version(Call& c) {
  const Config& cfg = c.sim->cfg;
  // Two 16-bit halves in one word: mi_version 2 and ost_version 11 give 0x2000b. The mask keeps a
  // large ost_version from spilling into the upper half.
  ost_get_version_rep r = {0, (cfg.mi_version << 16) | (cfg.ost_version & 0xffff)};
  c.ok(&r);
}

// First half of a login: the challenge stays on the connection for authenticate_client to check
// the digest against. Asking again overwrites it, so only the latest one can be answered.
void get_auth_attr(Call& c) {
  if (c.request<ost_get_auth_attr_req>()->attr_kind != 1) return c.fail(kEinval);
  ost_get_auth_attr_rep r;
  memset(&r, 0, sizeof(r));
  for (unsigned char& b : c.conn->challenge) b = static_cast<unsigned char>(c.sim->rng());
  c.conn->have_challenge = true;
  r.auth.kind = 1;
  memcpy(r.auth.attr, c.conn->challenge, sizeof(r.auth.attr));
  c.ok(&r);
}

// Second half of a login, refused unless get_auth_attr left a challenge on this same connection.
void authenticate_client(Call& c) {
  ost_auth_credential* cred = c.request<ost_auth_credential>();
  if (cred->kind != 1 || !c.conn->have_challenge) return c.fail(kEauth);
  fake_appliance::Login login = fake_appliance::check_login(
      c.sim->cfg.users, text_of(cred->u.digest.user), c.conn->challenge, cred->u.digest.digest);
  if (login == fake_appliance::Login::kUnknownUser) return c.fail(kEauth);
  // A challenge answers one login attempt.
  c.conn->have_challenge = false;
  // The challenge is spent by now, so after a wrong digest the client must fetch a new one before
  // it tries again.
  if (login != fake_appliance::Login::kAccepted) return c.fail(kEauth);
  c.conn->authed = true;
  c.ok_status();
}

void open_server(Call& c) {
  const Config& cfg = c.sim->cfg;
  std::string name = text_of(c.request<ost_open_server_req>()->server_name);
  // The plug-in may prefix the name with its own "Korvane:".
  size_t colon = name.rfind(':');
  // Extra servers match by their whole name only; the prefix is stripped just for the main name
  // below.
  bool extra = std::find(cfg.extra_servers.begin(), cfg.extra_servers.end(), name) !=
               cfg.extra_servers.end();
  // The text after the last colon is compared: with server_name "srv1", "Korvane:srv1" leaves
  // "srv1" and opens. A name without a colon must match exactly.
  if (name != cfg.server_name && !extra &&
      (colon == std::string::npos || name.substr(colon + 1) != cfg.server_name)) {
    return c.fail(kEnxio);
  }
  c.conn->opened = true;
  ost_open_server_rep r;
  memset(&r, 0, sizeof(r));
  c.ok(&r);
}

// Clears only the opened flag; the connection's login stays. Closing when nothing is open also
// succeeds.
void close_server(Call& c) {
  c.conn->opened = false;
  c.ok_status();
}

// The record's texts point into the call's arena, so it may be used only while the Call lives.
ost_server_info server_info(Call& c) {
  ost_server_info info;
  memset(&info, 0, sizeof(info));
  info.server_name = c.keep(c.sim->cfg.server_name);
  info.max_connections = c.sim->cfg.max_connections;
  info.srv_text = c.keep("vexa-sim");
  // Bit numbers run on across 32-bit words: 37 sets bit 5 of word 1.
  for (uint32_t bit : c.sim->cfg.capabilities) info.capabilities[bit / 32] |= 1u << (bit % 32);
  memcpy(info.srv_switches, c.sim->cfg.switches, sizeof(info.srv_switches));
  return info;
}

void get_server_prop(Call& c) {
  ost_get_server_prop_rep r;
  r.status = 0;
  r.info = server_info(c);
  c.ok(&r);
}

// Answered before any login: the name must be one this appliance serves.
void get_server_prop_byname(Call& c) {
  const Config& cfg = c.sim->cfg;
  const std::string name = text_of(c.request<ost_server_name_req>()->server_name);
  if (name != cfg.server_name && std::find(cfg.extra_servers.begin(), cfg.extra_servers.end(),
                                           name) == cfg.extra_servers.end()) {
    return c.fail(kEnxio);
  }
  ost_get_server_prop_byname_rep r;
  r.info = server_info(c);
  r.status = 0;
  c.ok(&r);
}

void get_server_config(Call& c) {
  ost_get_server_config_rep r = {0, c.sim->cfg.server_config, 0};
  c.ok(&r);
}

// Looks up the connection's last error by message number. With none recorded the reply is still a
// success, with an empty text.
void get_status_info(Call& c) {
  ost_get_status_info_rep r;
  r.status = 0;
  uint32_t about = static_cast<uint32_t>(c.request<ost_get_status_info_req>()->status_message);
  auto e = c.conn->last_error.find(about);
  r.status_text = c.keep(e == c.conn->last_error.end() ? "" : e->second);
  c.ok(&r);
}

void translate_rep_ipaddr(Call& c) {
  ost_translate_rep_ipaddr_rep r;
  r.status = 0;
  // The request is not consulted: the first configured interface is the answer, so the list must
  // not be empty.
  r.rep_address = c.keep(parse_interface(c.sim->cfg.interfaces.front()).address);
  c.ok(&r);
}

void user_agent(Call& c) {
  mi_user_agent_req* q = c.request<mi_user_agent_req>();
  Stats& st = c.sim->stats;
  st.user_agents++;
  // A null text counts as empty but keeps its separator, so a missing host name gives
  // "agent||server".
  st.last_user_agent =
      text_of(q->user_agent) + "|" + text_of(q->host_name) + "|" + text_of(q->server_name);
  c.answered = true;  // no reply body
}

// The identifier OST_INTERFACES and OST_IDENTITY report, kept in the call.
mi_server_id server_id(Call& c) {
  const Config& cfg = c.sim->cfg;
  std::string id_bytes = cfg.server_id;
  // Without a configured id, the MD5 of the server name serves: 16 bytes, the same on each run for
  // the same name.
  if (id_bytes.empty()) {
    unsigned char id[16];
    md5_digest(reinterpret_cast<const unsigned char*>(cfg.server_name.data()),
               static_cast<unsigned>(cfg.server_name.size()), id);
    id_bytes.assign(reinterpret_cast<char*>(id), sizeof(id));
  }
  // Taken before the move below empties id_bytes. The bytes may include zeros, so the length has
  // to travel with them.
  u_int id_len = static_cast<u_int>(id_bytes.size());
  return mi_server_id{id_len, c.keep(std::move(id_bytes))};
}

void interfaces(Call& c) {
  mi_server_id id = server_id(c);
  std::vector<mi_interface> ifs;
  for (const std::string& a : c.sim->cfg.interfaces) {
    fake_appliance::Interface e = parse_interface(a);
    // The arena is a deque, so keeping further addresses does not move the earlier ones these
    // records point to.
    ifs.push_back(mi_interface{c.keep(e.address), e.weight, e.cost});
  }
  mi_interfaces_rep r;
  r.status = 0;
  r.interfaces.interfaces_len = static_cast<u_int>(ifs.size());
  // Points into the local vector, which is enough because ok encodes the reply before this
  // function returns.
  r.interfaces.interfaces_val = ifs.data();
  r.server_id = id;
  c.ok(&r);
}

void identity(Call& c) {
  mi_identity_rep r = {0, server_id(c)};
  c.ok(&r);
}

// Recorded for tests; nothing replicates between simulated appliances.
void lsu_autorep_register(Call& c) {
  auto* q = c.request<ost_lsu_autorep_register_req>();
  Stats& st = c.sim->stats;
  st.autorep_registrations++;
  st.last_autorep = text_of(q->autorep_text1) + "|" + text_of(q->autorep_text2) + "|" +
                    text_of(q->autorep_text3) + "|" + text_of(q->autorep_text4) + "|" +
                    text_of(q->autorep_text5);
  c.ok_status();
}

void admin_alert(Call& c) {
  c.sim->stats.admin_alerts++;
  c.sim->stats.last_admin_alert_flags = c.request<ost_admin_alert_req>()->alert_flags;
  c.ok_status();
}

}  // namespace

// Built on the first call and constant afterwards. A handler added above is reached only once it
// has a row here.
const HandlerTable& server_handlers() {
  static const HandlerTable table = {
      {OST_NO_OP, no_op},
      {OST_GET_VERSION, get_version},
      {OST_CONFIG_GET_AUTH_ATTR, get_auth_attr},
      {OST_AUTHENTICATE_CLIENT, authenticate_client},
      {OST_OPEN_SERVER, open_server},
      {OST_CLOSE_SERVER, close_server},
      {OST_GET_SERVER_PROP, get_server_prop},
      {OST_GET_SERVER_PROP_BYNAME, get_server_prop_byname},
      {OST_GET_SERVER_CONFIG, get_server_config},
      {OST_GET_STATUS_INFO, get_status_info},
      {OST_TRANSLATE_REP_IPADDR, translate_rep_ipaddr},
      {OST_USER_AGENT, user_agent},
      {OST_INTERFACES, interfaces},
      {OST_IDENTITY, identity},
      {OST_ADMIN_ALERT, admin_alert},
      {OST_LSU_AUTOREP_REGISTER, lsu_autorep_register},
  };
  return table;
}

}  // namespace sim
}  // namespace vexa
