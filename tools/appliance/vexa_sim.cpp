#include "tools/appliance/vexa_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "plugin/common/pgn_msgname.h"
#include "plugin/messages/mi_msg.h"
#include "plugin/messages/ost_mi.h"
#include "plugin/messages/ost_msg.h"
#include "plugin/messages/ost_xdr.h"
#include "plugin/xcomm/md5.h"
#include "plugin/xcomm/pthread_locks.h"
#include "plugin/xcomm/xcomm.h"
#include "plugin/xcomm/xcomm_ssl.h"

namespace vexa {

namespace {

// Plug-in codes the statuses stand for (status = kStsBase + k).
constexpr uint32_t kEinval = sts(1), kEexist = sts(6), kEbusy = sts(5),
                   kEnoent = sts(13), kEproto = sts(21), kEinternal = sts(22),
                   kEauth = sts(29), kEnospc = sts(31), kEnxio = sts(38),
                   kEnoevent = sts(43);
// Transport-level answer to a request that is not an OST-MI message.
constexpr int16_t kMiBadMessage = 74;

using Clock = std::chrono::steady_clock;

struct Extent {
  std::string tag;
  uint64_t tag_offset = 0;
  uint64_t length = 0;
};

struct Image {
  uint64_t id = 0;
  std::string lsu, basename, date, text32, text1024, text16;
  uint32_t word = 0, flags = 0;
  uint64_t size = 0;
  uint64_t reserved = 0;
  int open_count = 0;
  bool complete = false;
  std::map<uint64_t, Extent> extents;  // by image offset
  std::set<std::string> held_tags;
  int64_t worm_flags = 0, worm_interval = 0;
};

struct Lsu {
  std::string name;
  uint64_t capacity = 0, used = 0;
  std::string label;
  uint32_t worm_flags = 0;
  int64_t worm_min = 0, worm_max = 0;
};

struct Event {
  uint64_t id = 0, seqno = 0;
  std::string server;
  int32_t payload_type = 0;
  int32_t fragments = 0;
  std::vector<std::string> payloads;  // each fragment in its wire form
};

// A payload kept in its wire form, so that no decoded record outlives the
// request that carried it.
bool store_payload(ost_event_payload* p, std::string* out) {
  std::string buf(OST_XDR_MAX, '\0');
  XDR x;
  xdrmem_create(&x, buf.data(), OST_XDR_MAX, XDR_ENCODE);
  bool ok = xdr_ost_event_payload(&x, p) != 0;
  buf.resize(xdr_getpos(&x));
  XDR_DESTROY(&x);
  if (ok) *out = std::move(buf);
  return ok;
}

// Per connection, keyed by its socket slot and generation.
struct Conn {
  unsigned char challenge[OST_AUTH_ATTR_SIZE] = {};
  bool have_challenge = false;
  bool authed = false;
  bool opened = false;
  std::map<uint32_t, std::string> last_error;  // for OST_GET_STATUS_INFO
};

std::string text_of(const char* p) { return p != nullptr ? p : ""; }

}  // namespace

struct Service::Impl {
  Config cfg;
  mutable std::mutex mu;  // state, faults, stats
  std::vector<Fault> faults;
  Stats stats;
  std::map<std::string, Lsu> lsus;
  std::map<uint64_t, Image> images;
  std::map<uint64_t, std::vector<std::string>> lsu_lists;    // handle -> names
  std::map<uint64_t, std::vector<uint64_t>> image_lists;     // handle -> ids
  std::map<std::string, uint64_t> async_ops;                 // opid -> bytes
  std::vector<Event> events;
  std::map<std::pair<const void*, uint32_t>, Conn> conns;
  uint64_t next_id = 1;
  std::mt19937_64 rng{0x5eed};

  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  bool up = false;
  std::vector<int> silent_fds;  // listeners and their queue fillers
  std::thread thread;
  std::atomic<bool> stopping{false};
  struct Deferred {
    Clock::time_point due;
    xcomm_msg_t* msg;
  };
  std::vector<Deferred> deferred;  // serving thread only

  // Silent listeners of cfg.silent on the service's port. 0 or -errno.
  int start_silent(const std::string& address);
  void close_silent();

  explicit Impl(Config c) : cfg(std::move(c)) {
    faults = cfg.faults;
    for (const LsuConfig& l : cfg.lsus) {
      Lsu lsu;
      lsu.name = l.name;
      lsu.capacity = l.capacity;
      lsus[l.name] = lsu;
    }
    if (cfg.interfaces.empty()) cfg.interfaces.push_back(cfg.bind_host);
  }

  // ---- Serving.
  void run();
  void serve(xcomm_msg_t* m);
  void send_raw(xcomm_msg_t* request, xcomm_msg_t* reply, int64_t delay_ms);
  void send_mi(xcomm_msg_t* request, uint8_t type, int16_t status,
               const unsigned char* payload, int64_t delay_ms);
  void drop(xcomm_msg_t* request);
  bool take_fault(uint32_t msg, Fault* out);
  void flush_deferred(bool all);
};

namespace {

// One request being answered: the decoded request, the reply encoder and
// the strings that the reply's records point to.
struct Call {
  Service::Impl* sim;
  Conn* conn;
  uint32_t msg;
  const OstMsgHandler* row;
  void* req;
  XDR* out;
  std::deque<std::string> arena;
  bool answered = false;
  bool encoded = true;

  char* keep(std::string s) {
    arena.push_back(std::move(s));
    return arena.back().data();
  }
  template <class T>
  T* request() {
    return static_cast<T*>(req);
  }
  // Encodes `rep` with the message's reply routine.
  template <class T>
  void ok(T* rep) {
    answered = true;
    if (row->reply_xdr != nullptr) encoded = row->reply_xdr(out, rep) != 0;
  }
  // A body of zeros with `status` in the record's status field: every reply
  // record decodes from it (empty texts, zero numbers, first union arms).
  void fail(uint32_t status) {
    answered = true;
    conn->last_error[msg] = "status " + std::to_string(status - kStsBase);
    int32_t st = static_cast<int32_t>(status);
    u_int zeros = 0;
    if (msg == OST_OPEN_SERVER) zeros = 4;  // auth attr of kind 0
    if (msg == OST_GET_SERVER_PROP_BYNAME) zeros = 4 + 68 * 4 + 8 * 4 + 4;
    if (row->reply_xdr == nullptr) return;
    for (u_int i = 0; i < zeros / 4 && encoded; i++) {
      int32_t z = 0;
      encoded = xdr_int(out, &z) != 0;
    }
    if (encoded) encoded = xdr_int(out, &st) != 0;
  }
};

void fill_def(Call& c, const Image& im, ost_image_def* d) {
  d->basename = c.keep(im.basename);
  d->img_date = c.keep(im.date);
  d->img_text32 = c.keep(im.text32);
  d->img_text1024 = c.keep(im.text1024);
  d->img_word = im.word;
  d->img_flags = im.flags;
  d->img_text16 = c.keep(im.text16);
}

void fill_info(Call& c, const Image& im, ost_image_info* i) {
  fill_def(c, im, &i->def);
  i->info_text512 = c.keep(im.lsu);
  i->info_text1024 = c.keep("");
  i->size = im.size;
  i->info_value = im.id;
  // Bit 0x4: the image is complete and may be opened for reading.
  i->info_flags = im.complete ? 0x4u : 0u;
}

void fill_lsu_def(Call& c, const Lsu& l, ost_lsu_def* d) {
  d->lsu_name = c.keep(l.name);
  d->lsu_text1024 = c.keep(l.label);
  d->lsu_text2048 = c.keep("");
  d->lsu_text64 = c.keep(l.label.substr(0, 64));
  d->lsu_value1 = l.capacity;
  d->lsu_value2 = 262144;
}

template <class Info>
void fill_lsu_stats(Call& c, const Lsu& l, Info* i) {
  i->lsu_server = c.keep(c.sim->cfg.server_name);
  i->capacity = l.capacity;
  i->used = l.used;
}

std::string image_key(const std::string& lsu, const ost_image_def& d) {
  return lsu + "\n" + text_of(d.basename) + "\n" + text_of(d.img_date);
}

Image* find_image(Service::Impl* s, uint64_t id) {
  auto it = s->images.find(id);
  return it == s->images.end() ? nullptr : &it->second;
}

Image* find_image(Service::Impl* s, const char* lsu, const ost_image_def& d) {
  std::string key = image_key(text_of(lsu), d);
  for (auto& [id, im] : s->images) {
    if (im.lsu + "\n" + im.basename + "\n" + im.date == key) return &im;
  }
  return nullptr;
}

// The image-creating messages share this; returns the new image or sets the
// failure status.
Image* create_image(Call& c, const char* lsu_name, const ost_image_def& d,
                    uint32_t* status) {
  Service::Impl* s = c.sim;
  auto l = s->lsus.find(text_of(lsu_name));
  if (l == s->lsus.end()) {
    *status = kEnoent;
    return nullptr;
  }
  if (find_image(s, lsu_name, d) != nullptr) {
    *status = kEexist;
    return nullptr;
  }
  Image im;
  im.id = s->next_id++;
  im.lsu = l->first;
  im.basename = text_of(d.basename);
  im.date = text_of(d.img_date);
  im.text32 = text_of(d.img_text32);
  im.text1024 = text_of(d.img_text1024);
  im.text16 = text_of(d.img_text16);
  im.word = d.img_word;
  im.flags = d.img_flags;
  im.open_count = 1;
  return &(s->images[im.id] = im);
}

Image* open_image(Call& c, const char* lsu_name, const ost_image_def& d, int mode,
                  uint32_t* status) {
  Image* im = find_image(c.sim, lsu_name, d);
  if (im == nullptr) {
    *status = kEnoent;
    return nullptr;
  }
  if (mode != OST_MODE_READ && mode != OST_MODE_WRITE) {
    *status = kEinval;
    return nullptr;
  }
  im->open_count++;
  return im;
}

struct InterfaceEntry {
  std::string address;
  uint64_t weight = 0;
  uint64_t cost = 0;
};

// "address[:weight[:cost]]"; a part that is not a number counts as 0.
InterfaceEntry interface_entry(const std::string& text) {
  InterfaceEntry e;
  size_t c1 = text.find(':');
  e.address = text.substr(0, c1);
  if (c1 == std::string::npos) return e;
  size_t c2 = text.find(':', c1 + 1);
  e.weight = strtoull(text.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10);
  if (c2 != std::string::npos) e.cost = strtoull(text.substr(c2 + 1).c_str(), nullptr, 10);
  return e;
}

// Messages a client must not send before it has logged in.
bool needs_auth(uint32_t msg) {
  switch (msg) {
    case OST_NO_OP:
    case OST_GET_VERSION:
    case OST_CONFIG_GET_AUTH_ATTR:
    case OST_AUTHENTICATE_CLIENT:
    case OST_USER_AGENT:
    case OST_INTERFACES:
    case OST_IDENTITY:
    case OST_GET_STATUS_INFO:
      return false;
    default:
      return true;
  }
}

void dispatch(Call& c) {
  Service::Impl* s = c.sim;
  uint32_t st = 0;
  if (s->cfg.require_auth && needs_auth(c.msg) && !c.conn->authed) {
    c.fail(kEauth);
    return;
  }
  switch (c.msg) {
    case OST_NO_OP: {
      ost_noop_rep r = {0};
      c.ok(&r);
      return;
    }
    case OST_GET_VERSION: {
      ost_get_version_rep r = {0, (s->cfg.mi_version << 16) | (s->cfg.ost_version & 0xffff)};
      c.ok(&r);
      return;
    }
    case OST_CONFIG_GET_AUTH_ATTR: {
      if (c.request<ost_get_auth_attr_req>()->attr_kind != 1) return c.fail(kEinval);
      ost_get_auth_attr_rep r;
      memset(&r, 0, sizeof(r));
      for (unsigned char& b : c.conn->challenge) b = static_cast<unsigned char>(s->rng());
      c.conn->have_challenge = true;
      r.auth.kind = 1;
      memcpy(r.auth.attr, c.conn->challenge, sizeof(r.auth.attr));
      c.ok(&r);
      return;
    }
    case OST_AUTHENTICATE_CLIENT: {
      ost_auth_credential* cred = c.request<ost_auth_credential>();
      if (cred->kind != 1 || !c.conn->have_challenge) return c.fail(kEauth);
      auto u = s->cfg.users.find(text_of(cred->u.digest.user));
      if (u == s->cfg.users.end()) return c.fail(kEauth);
      unsigned char block[128] = {};
      memcpy(block, u->second.data(), std::min<size_t>(u->second.size(), 32));
      memcpy(block + 32, c.conn->challenge, 64);
      unsigned char want[16];
      md5_digest(block, sizeof(block), want);
      // A challenge answers one login attempt.
      c.conn->have_challenge = false;
      if (memcmp(want, cred->u.digest.digest, 16) != 0) return c.fail(kEauth);
      c.conn->authed = true;
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_OPEN_SERVER: {
      ost_open_server_req* q = c.request<ost_open_server_req>();
      std::string name = text_of(q->server_name);
      // The plug-in may prefix the name with its own "Korvane:".
      size_t colon = name.rfind(':');
      bool extra = std::find(s->cfg.extra_servers.begin(), s->cfg.extra_servers.end(), name) !=
                   s->cfg.extra_servers.end();
      if (name != s->cfg.server_name && !extra &&
          (colon == std::string::npos || name.substr(colon + 1) != s->cfg.server_name)) {
        return c.fail(kEnxio);
      }
      c.conn->opened = true;
      ost_open_server_rep r;
      memset(&r, 0, sizeof(r));
      c.ok(&r);
      return;
    }
    case OST_CLOSE_SERVER: {
      c.conn->opened = false;
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_GET_SERVER_PROP:
    case OST_GET_SERVER_PROP_BYNAME: {
      ost_server_info info;
      memset(&info, 0, sizeof(info));
      info.server_name = c.keep(s->cfg.server_name);
      info.max_connections = s->cfg.max_connections;
      info.srv_text = c.keep("vexa-sim");
      if (c.msg == OST_GET_SERVER_PROP) {
        ost_get_server_prop_rep r;
        r.status = 0;
        r.info = info;
        c.ok(&r);
      } else {
        ost_get_server_prop_byname_rep r;
        r.info = info;
        r.status = 0;
        c.ok(&r);
      }
      return;
    }
    case OST_GET_SERVER_CONFIG: {
      ost_get_server_config_rep r = {0, s->cfg.server_config, 0};
      c.ok(&r);
      return;
    }
    case OST_GET_STATUS_INFO: {
      ost_get_status_info_rep r;
      r.status = 0;
      uint32_t about = static_cast<uint32_t>(c.request<ost_get_status_info_req>()->status_message);
      auto e = c.conn->last_error.find(about);
      r.status_text = c.keep(e == c.conn->last_error.end() ? "" : e->second);
      c.ok(&r);
      return;
    }
    case OST_TRANSLATE_REP_IPADDR: {
      ost_translate_rep_ipaddr_rep r;
      r.status = 0;
      r.rep_address = c.keep(interface_entry(s->cfg.interfaces.front()).address);
      c.ok(&r);
      return;
    }
    case OST_USER_AGENT: {
      mi_user_agent_req* q = c.request<mi_user_agent_req>();
      s->stats.user_agents++;
      s->stats.last_user_agent = text_of(q->user_agent) + "|" + text_of(q->host_name) +
                                 "|" + text_of(q->server_name);
      c.answered = true;  // no reply body
      return;
    }
    case OST_INTERFACES:
    case OST_IDENTITY: {
      std::string id_bytes = s->cfg.server_id;
      if (id_bytes.empty()) {
        unsigned char id[16];
        md5_digest(reinterpret_cast<const unsigned char*>(s->cfg.server_name.data()),
                   static_cast<unsigned>(s->cfg.server_name.size()), id);
        id_bytes.assign(reinterpret_cast<char*>(id), sizeof(id));
      }
      char* idp = c.keep(id_bytes);
      u_int id_len = static_cast<u_int>(id_bytes.size());
      if (c.msg == OST_IDENTITY) {
        mi_identity_rep r = {0, {id_len, idp}};
        c.ok(&r);
        return;
      }
      std::vector<mi_interface> ifs;
      for (const std::string& a : s->cfg.interfaces) {
        InterfaceEntry e = interface_entry(a);
        ifs.push_back(mi_interface{c.keep(e.address), e.weight, e.cost});
      }
      mi_interfaces_rep r;
      r.status = 0;
      r.interfaces.interfaces_len = static_cast<u_int>(ifs.size());
      r.interfaces.interfaces_val = ifs.data();
      r.server_id = {id_len, idp};
      c.ok(&r);
      return;
    }

    // ---- LSUs.
    case OST_OPEN_LSU_LIST: {
      ost_open_lsu_list_req* q = c.request<ost_open_lsu_list_req>();
      std::vector<std::string> names;
      std::string want = text_of(q->lsu_def.lsu_name);
      for (auto& [name, l] : s->lsus) {
        if (q->all_lsus != 0 || want.empty() || want == name) names.push_back(name);
      }
      uint64_t h = s->next_id++;
      s->lsu_lists[h] = names;
      ost_value_reply r = {0, h};
      c.ok(&r);
      return;
    }
    case OST_LIST_LSU: {
      auto it = s->lsu_lists.find(c.request<ost_lsulist_handle_req>()->lsulist_handle);
      if (it == s->lsu_lists.end()) return c.fail(kEinval);
      if (it->second.empty()) return c.fail(kEnoent);  // no more entries
      Lsu& l = s->lsus[it->second.front()];
      it->second.erase(it->second.begin());
      ost_lsu_info_rep r;
      memset(&r, 0, sizeof(r));
      fill_lsu_def(c, l, &r.lsu.lsu_def);
      fill_lsu_stats(c, l, &r.lsu);
      c.ok(&r);
      return;
    }
    case OST_CLOSE_LSU_LIST: {
      if (s->lsu_lists.erase(c.request<ost_lsulist_handle_req>()->lsulist_handle) == 0) {
        return c.fail(kEinval);
      }
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_GET_LSU_PROP_BYNAME:
    case OST_GET_LSU_PROP_BYNAME_V11: {
      auto it = s->lsus.find(text_of(c.request<ost_lsu_name_req>()->lsu_name));
      if (it == s->lsus.end()) return c.fail(kEnoent);
      if (c.msg == OST_GET_LSU_PROP_BYNAME) {
        ost_lsu_info_rep r;
        memset(&r, 0, sizeof(r));
        fill_lsu_def(c, it->second, &r.lsu.lsu_def);
        fill_lsu_stats(c, it->second, &r.lsu);
        c.ok(&r);
      } else {
        ost_lsu_info_v11_rep r;
        memset(&r, 0, sizeof(r));
        fill_lsu_def(c, it->second, &r.lsu.lsu_def.def);
        fill_lsu_stats(c, it->second, &r.lsu);
        c.ok(&r);
      }
      return;
    }
    case OST_LABEL_LSU: {
      ost_label_lsu_req* q = c.request<ost_label_lsu_req>();
      auto it = s->lsus.find(text_of(q->lsu_name));
      if (it == s->lsus.end()) return c.fail(kEnoent);
      it->second.label = text_of(q->lsu_label);
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_GET_LSU_WORM_PROP_BYNAME: {
      auto it = s->lsus.find(text_of(c.request<ost_lsu_name_req>()->lsu_name));
      if (it == s->lsus.end()) return c.fail(kEnoent);
      ost_lsu_worm_prop_rep r;
      memset(&r, 0, sizeof(r));
      r.worm.worm_flags = it->second.worm_flags;
      r.worm.indelible_minimum_interval = it->second.worm_min;
      r.worm.indelible_maximum_interval = it->second.worm_max;
      r.worm.user_info = c.keep("");
      c.ok(&r);
      return;
    }

    // ---- Images.
    case OST_CREATE_IMAGE:
    case OST_CREATE_IMAGE_V2: {
      ost_create_image_req* q = c.request<ost_create_image_req>();
      Image* im = create_image(c, q->lsu_name, q->def, &st);
      if (im == nullptr) return c.fail(st);
      if (c.msg == OST_CREATE_IMAGE) {
        ost_value_reply r = {0, im->id};
        c.ok(&r);
      } else {
        ost_image_v2_rep r = {0, im->id, s->cfg.dm_port};
        c.ok(&r);
      }
      return;
    }
    case OST_CREATE_IMAGE_V3: {
      ost_create_image_v3_req* q = c.request<ost_create_image_v3_req>();
      Image* im = create_image(c, q->lsu_name, q->def, &st);
      if (im == nullptr) return c.fail(st);
      im->flags = static_cast<uint32_t>(q->request_flags);
      ost_image_v3_rep r = {0, im->id, s->cfg.dm_port, q->request_flags};
      c.ok(&r);
      return;
    }
    case OST_OPEN_IMAGE:
    case OST_OPEN_IMAGE_V2: {
      ost_open_image_req* q = c.request<ost_open_image_req>();
      Image* im = open_image(c, q->lsu_name, q->def, q->mode, &st);
      if (im == nullptr) return c.fail(st);
      if (c.msg == OST_OPEN_IMAGE) {
        ost_value_reply r = {0, im->id};
        c.ok(&r);
      } else {
        ost_image_v2_rep r = {0, im->id, s->cfg.dm_port};
        c.ok(&r);
      }
      return;
    }
    case OST_OPEN_IMAGE_V3: {
      ost_open_image_v3_req* q = c.request<ost_open_image_v3_req>();
      Image* im = open_image(c, q->lsu_name, q->def, q->stsmode, &st);
      if (im == nullptr) return c.fail(st);
      ost_image_v3_rep r = {0, im->id, s->cfg.dm_port,
                            static_cast<int32_t>(im->flags & static_cast<uint32_t>(q->request_flags))};
      c.ok(&r);
      return;
    }
    case OST_CLOSE_IMAGE: {
      ost_close_image_req* q = c.request<ost_close_image_req>();
      Image* im = find_image(s, q->image_id);
      if (im == nullptr || im->open_count == 0) return c.fail(kEnoent);
      im->open_count--;
      if (q->complete != 0) im->complete = true;
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_DELETE_IMAGE: {
      ost_delete_image_req* q = c.request<ost_delete_image_req>();
      Image* im = find_image(s, q->lsu_name, q->def);
      if (im == nullptr) return c.fail(kEnoent);
      if (im->open_count > 0) return c.fail(kEbusy);
      Lsu& l = s->lsus[im->lsu];
      l.used -= std::min(l.used, im->size + im->reserved);
      s->images.erase(im->id);
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_GET_IMAGE_PROP:
    case OST_GET_IMAGE_PROP_BYNAME: {
      Image* im = c.msg == OST_GET_IMAGE_PROP
                      ? find_image(s, c.request<ost_image_id_req>()->image_id)
                      : find_image(s, c.request<ost_image_byname_req>()->lsu_name,
                                   c.request<ost_image_byname_req>()->def);
      if (im == nullptr) return c.fail(kEnoent);
      ost_image_info_rep r;
      memset(&r, 0, sizeof(r));
      fill_info(c, *im, &r.info);
      c.ok(&r);
      return;
    }
    case OST_OPEN_IMAGE_LIST: {
      std::string lsu = text_of(c.request<ost_open_image_list_req>()->lsu_name);
      if (s->lsus.count(lsu) == 0) return c.fail(kEnoent);
      std::vector<uint64_t> ids;
      for (auto& [id, im] : s->images) {
        if (im.lsu == lsu) ids.push_back(id);
      }
      uint64_t h = s->next_id++;
      s->image_lists[h] = ids;
      ost_value_reply r = {0, h};
      c.ok(&r);
      return;
    }
    case OST_LIST_IMAGE: {
      auto it = s->image_lists.find(c.request<ost_image_list_handle_req>()->image_list_handle);
      if (it == s->image_lists.end()) return c.fail(kEinval);
      while (!it->second.empty() && find_image(s, it->second.front()) == nullptr) {
        it->second.erase(it->second.begin());  // deleted meanwhile
      }
      if (it->second.empty()) return c.fail(kEnoent);
      Image* im = find_image(s, it->second.front());
      it->second.erase(it->second.begin());
      ost_list_image_rep r;
      memset(&r, 0, sizeof(r));
      fill_def(c, *im, &r.def);
      c.ok(&r);
      return;
    }
    case OST_CLOSE_IMAGE_LIST: {
      if (s->image_lists.erase(c.request<ost_image_list_handle_req>()->image_list_handle) == 0) {
        return c.fail(kEinval);
      }
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_RESERVE_LSUSPACE:
    case OST_WRITE_IMAGE: {
      ost_image_bytes_req* q = c.request<ost_image_bytes_req>();
      Image* im = find_image(s, q->image_id);
      if (im == nullptr) return c.fail(kEnoent);
      Lsu& l = s->lsus[im->lsu];
      if (c.msg == OST_RESERVE_LSUSPACE) {
        if (q->bytes > l.capacity - l.used) return c.fail(kEnospc);
        l.used += q->bytes;
        im->reserved += q->bytes;
      } else {
        // Reserved bytes that were not written go back to the LSU.
        uint64_t back = std::min(q->bytes, im->reserved);
        im->reserved -= back;
        l.used -= std::min(l.used, back);
      }
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_MIVO_SET_EXTENT:
    case OST_MIVO_SET_EXTENT_V2:
    case OST_MIVO_SET_EXTENT_V3: {
      // The three records begin with the same ten fields.
      ost_mivo_extent* e = c.request<ost_mivo_extent>();
      Image* im = find_image(s, e->image_id);
      if (im == nullptr) return c.fail(kEnoent);
      if (e->length == 0 || text_of(e->tag).empty()) return c.fail(kEinval);
      im->extents[e->image_offset] = Extent{text_of(e->tag), e->tag_offset, e->length};
      im->size = std::max(im->size, e->image_offset + e->length);
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_MIVO_GET_EXTENT: {
      ost_mivo_get_extent_req* q = c.request<ost_mivo_get_extent_req>();
      Image* im = find_image(s, q->image_id);
      if (im == nullptr) return c.fail(kEnoent);
      if (q->image_offset >= im->size) return c.fail(kEnoent);
      ost_mivo_get_extent_rep r = {0, nullptr, 0, 0};
      auto it = im->extents.upper_bound(q->image_offset);
      auto prev = it == im->extents.begin() ? im->extents.end() : std::prev(it);
      if (prev != im->extents.end() &&
          q->image_offset < prev->first + prev->second.length) {
        uint64_t into = q->image_offset - prev->first;
        r.tag = c.keep(prev->second.tag);
        r.tag_offset = prev->second.tag_offset + into;
        r.length = prev->second.length - into;
      } else {
        // A hole: an empty tag up to the next extent (or the image's end).
        uint64_t end = it != im->extents.end() ? it->first : im->size;
        r.tag = c.keep("");
        r.length = end - q->image_offset;
      }
      c.ok(&r);
      return;
    }
    case OST_MIVO_HOLD_TAG:
    case OST_MIVO_DROP_TAG: {
      ost_mivo_tag_req* q = c.request<ost_mivo_tag_req>();
      Image* im = find_image(s, q->image_id);
      if (im == nullptr) return c.fail(kEnoent);
      if (c.msg == OST_MIVO_HOLD_TAG) {
        im->held_tags.insert(text_of(q->tag));
      } else if (im->held_tags.erase(text_of(q->tag)) == 0) {
        return c.fail(kEnoent);
      }
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_INCLUDE_IN_IMAGE: {
      ost_include_in_image_req* q = c.request<ost_include_in_image_req>();
      Image* src = find_image(s, q->source_image);
      Image* dst = find_image(s, q->target_image);
      if (src == nullptr || dst == nullptr) return c.fail(kEnoent);
      uint64_t end = q->source_offset + q->length;
      for (auto& [off, e] : src->extents) {
        uint64_t lo = std::max(off, q->source_offset);
        uint64_t hi = std::min(off + e.length, end);
        if (lo >= hi) continue;
        dst->extents[q->target_offset + (lo - q->source_offset)] =
            Extent{e.tag, e.tag_offset + (lo - off), hi - lo};
      }
      dst->size = std::max(dst->size, q->target_offset + q->length);
      ost_value_reply r = {0, q->length};
      c.ok(&r);
      return;
    }
    case OST_ADMIN_ALERT: {
      s->stats.admin_alerts++;
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_CHECK_SPACE: {
      Image* im = find_image(s, c.request<mi_check_space_req>()->image_id);
      if (im == nullptr) return c.fail(kEnoent);
      const Lsu& l = s->lsus[im->lsu];
      mi_check_space_rep r = {0, l.used < l.capacity ? 1u : 0u};
      c.ok(&r);
      return;
    }

    // ---- Retention.
    case OST_GET_IMAGE_WORM_PROP:
    case OST_GET_IMAGE_WORM_PROP_BYNAME: {
      Image* im = c.msg == OST_GET_IMAGE_WORM_PROP
                      ? find_image(s, c.request<ost_image_id_req>()->image_id)
                      : find_image(s, c.request<ost_image_byname_req>()->lsu_name,
                                   c.request<ost_image_byname_req>()->def);
      if (im == nullptr) return c.fail(kEnoent);
      ost_image_worm_prop_rep r;
      memset(&r, 0, sizeof(r));
      r.worm.worm_flags = im->worm_flags;
      r.worm.immutable_interval = im->worm_interval;
      r.worm.worm_text = c.keep("");
      c.ok(&r);
      return;
    }
    case OST_SET_IMAGE_WORM_PROP:
    case OST_SET_IMAGE_WORM_PROP_BYNAME:
    case OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME: {
      Image* im = nullptr;
      uint64_t flags = 0;
      int64_t interval = 0;
      if (c.msg == OST_SET_IMAGE_WORM_PROP) {
        auto* q = c.request<ost_set_image_worm_prop_req>();
        im = find_image(s, q->image_id);
        flags = q->worm_flags;
        interval = q->worm_interval;
      } else if (c.msg == OST_SET_IMAGE_WORM_PROP_BYNAME) {
        auto* q = c.request<ost_set_image_worm_prop_byname_req>();
        im = find_image(s, q->lsu_name, q->def);
        flags = q->worm_flags;
        interval = q->worm_interval;
      } else {
        auto* q = c.request<ost_async_set_image_worm_prop_byname_req>();
        im = find_image(s, q->lsu_name, q->def);
        flags = q->worm_flags;
        interval = q->worm_interval;
      }
      if (im == nullptr) return c.fail(kEnoent);
      im->worm_flags = static_cast<int64_t>(flags);
      im->worm_interval = interval;
      if (c.msg == OST_ASYNC_SET_IMAGE_WORM_PROP_BYNAME) {
        std::string opid = "op-" + std::to_string(s->next_id++);
        s->async_ops[opid] = 0;
        ost_opid_rep r = {0, c.keep(opid)};
        c.ok(&r);
      } else {
        ost_status_reply r = {0};
        c.ok(&r);
      }
      return;
    }

    // ---- Asynchronous copies (done at once; waits report the bytes).
    case OST_ASYNC_COPY_IMAGE_V11: {
      auto* q = c.request<ost_async_copy_image_req>();
      Image* src = find_image(s, q->from_lsu, q->from_image.def);
      if (src == nullptr) return c.fail(kEnoent);
      Image copy = *src;
      const char* to_lsu = q->to_lsu_absent != 0 ? q->from_lsu : q->to_lsu;
      Image* dst = create_image(c, to_lsu, q->to_image.def, &st);
      if (dst == nullptr) return c.fail(st);
      uint64_t id = dst->id;
      std::string lsu = dst->lsu, base = dst->basename, date = dst->date;
      *dst = copy;
      dst->id = id;
      dst->lsu = lsu;
      dst->basename = base;
      dst->date = date;
      dst->open_count = 0;
      dst->complete = true;
      std::string opid = "op-" + std::to_string(s->next_id++);
      s->async_ops[opid] = copy.size;
      ost_opid_rep r = {0, c.keep(opid)};
      c.ok(&r);
      return;
    }
    case OST_ASYNC_WAIT_V11: {
      auto it = s->async_ops.find(text_of(c.request<ost_async_wait_req>()->opid));
      if (it == s->async_ops.end()) return c.fail(kEnoent);
      ost_async_wait_rep r = {0, {it->second, 0}};
      s->async_ops.erase(it);
      c.ok(&r);
      return;
    }
    case OST_ASYNC_CANCEL_V11: {
      if (s->async_ops.erase(text_of(c.request<ost_async_cancel_req>()->opid)) == 0) {
        return c.fail(kEnoent);
      }
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }

    // ---- Events: detached events are kept and listed; none by default.
    case OST_ADD_DETACHED_EVENT: {
      auto* q = c.request<ost_add_detached_event_req>();
      Event e;
      e.id = s->next_id++;
      e.seqno = e.id;
      e.server = text_of(q->event_server_name);
      e.payload_type = q->payload_type;
      e.fragments = q->total_fragments;
      e.payloads.emplace_back();
      if (!store_payload(&q->payload, &e.payloads.back())) return c.fail(kEinval);
      s->events.push_back(e);
      ost_value_reply r = {0, e.id};
      c.ok(&r);
      return;
    }
    case OST_ADD_DETACHED_EVENT_CONTD: {
      auto* q = c.request<ost_add_detached_event_contd_req>();
      auto e = std::find_if(s->events.begin(), s->events.end(),
                            [&](const Event& ev) { return ev.id == q->event_id; });
      if (e == s->events.end()) return c.fail(kEnoent);
      e->payloads.emplace_back();
      if (!store_payload(&q->payload, &e->payloads.back())) return c.fail(kEinval);
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_GET_EVENT: {
      auto* q = c.request<ost_get_event_req>();
      for (const Event& e : s->events) {
        if (e.server != text_of(q->event_server_name) || e.seqno < q->evseqno) continue;
        ost_get_event_rep r;
        memset(&r, 0, sizeof(r));
        r.event.event_id = e.id;
        r.event.event_seqno = e.seqno;
        r.event.event_server_name = c.keep(e.server);
        r.event.body.body_kind = 0;
        r.event.body.u.summary.payload_type = e.payload_type;
        r.event.body.u.summary.payload_word = e.fragments;
        c.ok(&r);
        return;
      }
      return c.fail(kEnoevent);
    }
    case OST_GET_EVENT_PAYLOAD: {
      auto* q = c.request<ost_get_event_payload_req>();
      auto e = std::find_if(s->events.begin(), s->events.end(), [&](const Event& ev) {
        return ev.seqno == q->evseqno && ev.server == text_of(q->event_server_name);
      });
      if (e == s->events.end()) return c.fail(kEnoent);
      if (q->start_fragment < 0 ||
          static_cast<size_t>(q->start_fragment) >= e->payloads.size()) {
        return c.fail(kEinval);
      }
      std::string& wire = e->payloads[static_cast<size_t>(q->start_fragment)];
      ost_get_event_payload_rep r;
      memset(&r, 0, sizeof(r));
      r.payload_type = e->payload_type;
      XDR x;
      xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_DECODE);
      bool ok = xdr_ost_event_payload(&x, &r.payload) != 0;
      XDR_DESTROY(&x);
      if (ok) {
        c.ok(&r);
      } else {
        c.fail(kEinternal);
      }
      ost_xdr_free(OST_XDR(ost_event_payload), &r.payload);
      return;
    }
    case OST_DELETE_EVENT: {
      auto* q = c.request<ost_delete_event_req>();
      auto it = std::find_if(s->events.begin(), s->events.end(), [&](const Event& e) {
        return e.seqno == q->evseqno && e.server == text_of(q->event_server_name);
      });
      if (it == s->events.end()) return c.fail(kEnoent);
      s->events.erase(it);
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    case OST_LSU_REPL_PROP_OPEN_V11: {
      if (s->lsus.count(text_of(c.request<ost_lsu_repl_prop_open_req>()->lsu_name)) == 0) {
        return c.fail(kEnoent);
      }
      uint64_t h = s->next_id++;
      s->lsu_lists[h] = {};  // no replication partners
      ost_value_reply r = {0, h};
      c.ok(&r);
      return;
    }
    case OST_LSU_REPL_PROP_LIST_V11:
      return c.fail(s->lsu_lists.count(c.request<ost_repl_list_handle_req>()->repl_list_handle)
                        ? kEnoent
                        : kEinval);
    case OST_LSU_REPL_PROP_CLOSE_V11: {
      if (s->lsu_lists.erase(c.request<ost_repl_list_handle_req>()->repl_list_handle) == 0) {
        return c.fail(kEinval);
      }
      ost_status_reply r = {0};
      c.ok(&r);
      return;
    }
    default:
      // Not modelled (copy extent between appliances,
      // automatic replication, and the messages the plug-in never sends).
      return c.fail(kStsNotSupported);
  }
}

}  // namespace

// ---- Service::Impl.

bool Service::Impl::take_fault(uint32_t msg, Fault* out) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if ((it->msg == 0 || it->msg == msg) && it->count != 0) {
      *out = *it;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      stats.faults_applied++;
      return true;
    }
  }
  return false;
}

void Service::Impl::send_raw(xcomm_msg_t* request, xcomm_msg_t* reply,
                             int64_t delay_ms) {
  xcomm_msg_reply_to(reply, request);
  reply->ctx = this;
  if (delay_ms > 0) {
    deferred.push_back({Clock::now() + std::chrono::milliseconds(delay_ms), reply});
    return;
  }
  int rc;
  while ((rc = xcomm_send_msg(&ctx, &endp, reply, 0)) == XCOMM_ERR_BUSY) {
  }
  if (rc != 0) xcomm_release_msg(reply);
}

void Service::Impl::send_mi(xcomm_msg_t* request, uint8_t type, int16_t status,
                            const unsigned char* payload, int64_t delay_ms) {
  xcomm_msg_t* r = xcomm_msg_create(OST_MI_MSG_SIZE);
  if (r == nullptr) return;
  ost_mi_req_t mi;
  memset(&mi, 0, sizeof(mi));
  mi.type = type;
  mi.status = status;
  if (payload != nullptr) memcpy(mi.payload, payload, OST_MI_PAYLOAD_SIZE);
  ost_mi_encode(&mi, xcomm_msg_payload(r));
  send_raw(request, r, delay_ms);
}

void Service::Impl::drop(xcomm_msg_t* request) {
  ost_mutex_lock(&endp.lock);
  if (request->fd != nullptr && request->fd->generation == request->fd_gen &&
      (request->fd->state & XCOMM_FD_ACTIVE)) {
    xcomm_fd_shutdown(&endp, request->fd);
  }
  ost_mutex_unlock(&endp.lock);
}

void Service::Impl::flush_deferred(bool all) {
  Clock::time_point now = Clock::now();
  for (auto it = deferred.begin(); it != deferred.end();) {
    if (all || it->due <= now) {
      xcomm_msg_t* r = it->msg;
      it = deferred.erase(it);
      if (all) {
        xcomm_release_msg(r);
        continue;
      }
      int rc;
      while ((rc = xcomm_send_msg(&ctx, &endp, r, 0)) == XCOMM_ERR_BUSY) {
      }
      if (rc != 0) xcomm_release_msg(r);
    } else {
      ++it;
    }
  }
}

void Service::Impl::serve(xcomm_msg_t* m) {
  std::lock_guard<std::mutex> g(mu);
  stats.requests++;
  if (m->sgl_ents != 1 || m->sgl[0].iov_len != static_cast<size_t>(OST_MI_MSG_SIZE)) {
    stats.bad_requests++;
    send_mi(m, OST_MI_TYPE_XDR, kMiBadMessage, nullptr, 0);
    return;
  }
  ost_mi_req_t in;
  ost_mi_decode(&in, static_cast<const unsigned char*>(m->sgl[0].iov_base));
  if (in.type == OST_MI_TYPE_PING) {
    send_mi(m, OST_MI_TYPE_PING, 0, in.payload, 0);
    stats.replies++;
    return;
  }
  XDR xin;
  xdrmem_create(&xin, reinterpret_cast<char*>(in.payload), OST_MI_PAYLOAD_SIZE, XDR_DECODE);
  ost_header h;
  memset(&h, 0, sizeof(h));
  const OstMsgHandler* row = nullptr;
  if (in.type != OST_MI_TYPE_XDR || !xdr_ost_header(&xin, &h) ||
      h.kind != OST_KIND_REQUEST) {
    XDR_DESTROY(&xin);
    stats.bad_requests++;
    send_mi(m, OST_MI_TYPE_XDR, kMiBadMessage, nullptr, 0);
    return;
  }
  row = ostFindHandler(ostdMsgHandlerTable, h.message, OST_VERSION_MIN);
  if (row == nullptr) row = miFindHandler(h.message);

  Fault fault;
  bool faulty = take_fault(h.message, &fault);
  if (faulty) {
    switch (fault.kind) {
      case FaultKind::kDrop:
        XDR_DESTROY(&xin);
        drop(m);
        return;
      case FaultKind::kShort: {
        XDR_DESTROY(&xin);
        xcomm_msg_t* r = xcomm_msg_create(static_cast<uint32_t>(std::max<int64_t>(fault.value, 0)));
        if (r != nullptr) {
          if (fault.value > 0) xcomm_msg_payload(r)[0] = OST_MI_TYPE_XDR;
          send_raw(m, r, 0);
        }
        return;
      }
      case FaultKind::kMiStatus:
      case FaultKind::kMiType:
        break;  // applied to the finished reply below
      default:
        break;
    }
  }

  unsigned char out_buf[OST_MI_PAYLOAD_SIZE] = {};
  XDR xout;
  xdrmem_create(&xout, reinterpret_cast<char*>(out_buf), OST_MI_PAYLOAD_SIZE, XDR_ENCODE);
  ost_header rh;
  memset(&rh, 0, sizeof(rh));
  rh.sequence = h.sequence;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  rh.timestamp = static_cast<uint64_t>(tv.tv_sec);
  rh.kind = OST_KIND_REPLY;
  rh.message = h.message;
  if (faulty && fault.kind == FaultKind::kWrongId) {
    rh.message = static_cast<ost_message>(fault.value);
  }
  if (faulty && fault.kind == FaultKind::kWrongKind) rh.kind = OST_KIND_REQUEST;
  if (row == nullptr) {
    // An id neither table knows: the header alone refuses it.
    rh.status = static_cast<ost_sts_error>(kStsNotSupported);
  }
  if (faulty && fault.kind == FaultKind::kHeaderStatus) {
    rh.status = static_cast<ost_sts_error>(fault.value);
  }
  xdr_ost_header(&xout, &rh);

  const std::pair<const void*, uint32_t> key(m->fd, m->fd_gen);
  Conn& conn = conns[key];
  if (rh.status == 0 && row != nullptr) {
    void* req = nullptr;
    bool req_ok = true;
    if (row->request_size > 0) {
      req = calloc(1, static_cast<size_t>(row->request_size));
      req_ok = req != nullptr && row->request_xdr(&xin, req);
    }
    stats.last_request_bytes = xdr_getpos(&xin);
    stats.last_request_msg = h.message;
    Call c{this, &conn, h.message, row, req, &xout, {}, false, true};
    if (faulty && fault.kind == FaultKind::kMalformed) {
      // Status 0, then every byte 0xFF: a text or array announced longer
      // than the message, or a union arm that does not exist.
      int32_t st = 0;
      xdr_int(&xout, &st);
      u_int pos = xdr_getpos(&xout);
      memset(out_buf + pos, 0xFF, sizeof(out_buf) - pos);
    } else if (!req_ok) {
      stats.bad_requests++;
      c.fail(kEproto);
    } else if (faulty && fault.kind == FaultKind::kStatus) {
      c.fail(static_cast<uint32_t>(fault.value));
    } else {
      dispatch(c);
      if (!c.encoded) {
        // The model built a reply its own codec refuses: say so, in a body
        // that decodes.
        XDR_DESTROY(&xout);
        memset(out_buf, 0, sizeof(out_buf));
        xdrmem_create(&xout, reinterpret_cast<char*>(out_buf), OST_MI_PAYLOAD_SIZE,
                      XDR_ENCODE);
        xdr_ost_header(&xout, &rh);
        c.encoded = true;
        c.fail(kEinternal);
      }
    }
    if (req != nullptr) {
      ost_xdr_free(row->request_xdr, req);
      free(req);
    }
  }
  XDR_DESTROY(&xout);
  XDR_DESTROY(&xin);

  uint8_t type = OST_MI_TYPE_XDR;
  int16_t mi_status = 0;
  int64_t delay = 0;
  if (faulty && fault.kind == FaultKind::kMiStatus) mi_status = static_cast<int16_t>(fault.value);
  if (faulty && fault.kind == FaultKind::kMiType) type = static_cast<uint8_t>(fault.value);
  if (faulty && fault.kind == FaultKind::kDelayMs) delay = fault.value;
  send_mi(m, type, mi_status, out_buf, delay);
  stats.replies++;
}

void Service::Impl::run() {
  while (!stopping.load()) {
    xcomm_msg_t* m = nullptr;
    struct timeval tv = {0, 10000};
    int rc = xcomm_endp_wait(&ctx, &endp, &m, &tv, 0);
    if (rc == 0 && m != nullptr) {
      if (m->ctx == this) {  // one of our replies, sent or cancelled
        xcomm_release_msg(m);
      } else {
        if (m->hdr.type == XCOMM_MSG_REQUEST) serve(m);
        xcomm_release_msg(m);
      }
    }
    flush_deferred(false);
  }
}

// ---- Service.

Service::Service(Config cfg) : impl_(new Impl(std::move(cfg))) {}

Service::~Service() { stop(); }

int Service::start() {
  Impl* s = impl_.get();
  if (s->up) return 0;
  int rc = xcomm_ctx_init(&s->ctx);
  if (rc != 0) return rc;
  std::string name = s->cfg.port != 0 ? std::to_string(s->cfg.port) + "@" + s->cfg.bind_host
                                      : s->cfg.bind_host;
  rc = xcomm_endp_init(&s->ctx, &s->endp, name.c_str(),
                       static_cast<int>(s->cfg.max_connections), 1024, 0, 0);
  if (rc != 0) {
    xcomm_ctx_shutdown(&s->ctx);
    return rc;
  }
  s->endp.max_payload = OST_MI_MSG_SIZE;
  s->endp.owner = s;
  if (!s->cfg.tls_dir.empty()) {
    rc = xcomm_ssl_initialize_config(s->cfg.tls_dir.c_str(), &s->endp);
    if (rc == 0) s->endp.tls_flags |= XCOMM_TLS_REQUIRED;
  }
  if (rc == 0) rc = xcomm_endp_listen(&s->ctx, &s->endp);
  if (rc != 0) {
    xcomm_ctx_shutdown(&s->ctx);
    return rc;
  }
  s->up = true;
  s->stopping = false;
  for (const std::string& a : s->cfg.silent) {
    rc = s->start_silent(a);
    if (rc != 0) {
      s->close_silent();
      xcomm_ctx_shutdown(&s->ctx);
      s->up = false;
      return rc;
    }
  }
  s->thread = std::thread([s] { s->run(); });
  return 0;
}

void Service::stop() {
  Impl* s = impl_.get();
  if (!s->up) return;
  s->stopping = true;
  if (s->thread.joinable()) s->thread.join();
  s->flush_deferred(true);
  xcomm_msg_t* m = nullptr;
  while (xcomm_endp_wait(&s->ctx, &s->endp, &m, XCOMM_QUEUE_POLL, 0) == 0 && m != nullptr) {
    xcomm_release_msg(m);
    m = nullptr;
  }
  xcomm_ctx_shutdown(&s->ctx);
  for (xcomm_msg_t* c = s->endp.completed.head; c != nullptr;) {
    xcomm_msg_t* next = c->next;
    xcomm_release_msg(c);
    c = next;
  }
  s->close_silent();
  s->up = false;
}

int Service::Impl::start_silent(const std::string& address) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(endp.fds[0].local.port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return -EINVAL;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -errno;
  silent_fds.push_back(listener);
  // A backlog of 0 holds one connection; once the filler takes it, the
  // kernel drops every further handshake.
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(listener, 0) != 0) {
    return -errno;
  }
  int filler = socket(AF_INET, SOCK_STREAM, 0);
  if (filler < 0) return -errno;
  silent_fds.push_back(filler);
  if (connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return -errno;
  return 0;
}

void Service::Impl::close_silent() {
  for (int fd : silent_fds) close(fd);
  silent_fds.clear();
}

uint16_t Service::port() const {
  return static_cast<uint16_t>(impl_->endp.fds[0].local.port);
}

void Service::add_fault(const Fault& f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.push_back(f);
}

void Service::clear_faults() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->faults.clear();
}

Stats Service::stats() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->stats;
}

void Service::set_mi_version(int v) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.mi_version = v;
}

void Service::set_dm_port(int port) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg.dm_port = port;
}

// ---- Configuration.

namespace {

bool parse_u64(const std::string& t, uint64_t* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(t.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

bool parse_i64(const std::string& t, int64_t* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = strtoll(t.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

uint32_t message_id(const std::string& name) {
  if (name == "*") return 0;
  uint64_t v;
  if (parse_u64(name, &v)) return static_cast<uint32_t>(v);
  for (uint32_t id = OST_NO_OP; id < OST_MESSAGE_END; id++) {
    if (name == ostMessageName(static_cast<int>(id))) return id;
  }
  return UINT32_MAX;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

bool parse_fault(const std::string& text, Fault* out) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  Fault f;
  f.msg = message_id(text.substr(0, colon));
  if (f.msg == UINT32_MAX) return false;
  std::string rest = text.substr(colon + 1);
  size_t x = rest.rfind('x');
  if (x != std::string::npos && x + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", x + 1) == std::string::npos) {
    f.count = atoi(rest.c_str() + x + 1);
    rest = rest.substr(0, x);
  }
  std::string kind = rest, value;
  size_t eq = rest.find('=');
  if (eq != std::string::npos) {
    kind = rest.substr(0, eq);
    value = rest.substr(eq + 1);
  }
  static const std::map<std::string, FaultKind> kinds = {
      {"status", FaultKind::kStatus},       {"hdr_status", FaultKind::kHeaderStatus},
      {"delay", FaultKind::kDelayMs},       {"drop", FaultKind::kDrop},
      {"short", FaultKind::kShort},         {"malformed", FaultKind::kMalformed},
      {"wrong_id", FaultKind::kWrongId},    {"wrong_kind", FaultKind::kWrongKind},
      {"mi_status", FaultKind::kMiStatus},  {"mi_type", FaultKind::kMiType},
  };
  auto k = kinds.find(kind);
  if (k == kinds.end()) return false;
  f.kind = k->second;
  if (!value.empty()) {
    if (f.kind == FaultKind::kWrongId) {
      f.value = message_id(value);
      if (f.value == UINT32_MAX) return false;
    } else if (!parse_i64(value, &f.value)) {
      return false;
    }
  }
  *out = f;
  return true;
}

bool apply_setting(const std::string& key, const std::string& value, Config* cfg,
                   std::string* error) {
  uint64_t n = 0;
  auto number = [&](uint64_t max) {
    if (!parse_u64(value, &n) || n > max) {
      *error = "bad value for " + key + ": " + value;
      return false;
    }
    return true;
  };
  if (key == "bind") {
    cfg->bind_host = value;
  } else if (key == "port") {
    if (!number(65535)) return false;
    cfg->port = static_cast<int>(n);
  } else if (key == "tls_dir") {
    cfg->tls_dir = value;
  } else if (key == "mi_version") {
    if (!number(0x7fff)) return false;
    cfg->mi_version = static_cast<int>(n);
  } else if (key == "ost_version") {
    if (!number(0xffff)) return false;
    cfg->ost_version = static_cast<int>(n);
  } else if (key == "server") {
    cfg->server_name = value;
  } else if (key == "user") {
    size_t c = value.find(':');
    if (c == std::string::npos) {
      *error = "user wants name:password";
      return false;
    }
    cfg->users[value.substr(0, c)] = value.substr(c + 1);
  } else if (key == "require_auth") {
    cfg->require_auth = value != "0" && value != "false" && value != "no";
  } else if (key == "lsu") {
    LsuConfig l;
    size_t c = value.find(':');
    l.name = value.substr(0, c);
    if (c != std::string::npos && !parse_u64(value.substr(c + 1), &l.capacity)) {
      *error = "bad LSU capacity: " + value;
      return false;
    }
    if (cfg->lsus.size() == 1 && cfg->lsus[0].name == "lsu1" && l.name != "lsu1") {
      cfg->lsus.clear();
    }
    cfg->lsus.push_back(l);
  } else if (key == "server_config") {
    if (!number(UINT64_MAX)) return false;
    cfg->server_config = n;
  } else if (key == "dm_port") {
    if (!number(65535)) return false;
    cfg->dm_port = static_cast<int>(n);
  } else if (key == "dm_root") {
    cfg->dm_root = value;
  } else if (key == "max_connections") {
    if (!number(4096) || n == 0) return false;
    cfg->max_connections = static_cast<uint32_t>(n);
  } else if (key == "interface") {
    cfg->interfaces.push_back(value);
  } else if (key == "server_id") {
    cfg->server_id = value;
  } else if (key == "extra_server") {
    cfg->extra_servers.push_back(value);
  } else if (key == "silent") {
    cfg->silent.push_back(value);
  } else if (key == "fault") {
    Fault f;
    if (!parse_fault(value, &f)) {
      *error = "bad fault: " + value;
      return false;
    }
    cfg->faults.push_back(f);
  } else {
    *error = "unknown setting: " + key;
    return false;
  }
  return true;
}

bool load_config_file(const std::string& path, Config* cfg, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = path + ":" + std::to_string(n) + ": no '='";
      return false;
    }
    std::string e;
    if (!apply_setting(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), cfg, &e)) {
      *error = path + ":" + std::to_string(n) + ": " + e;
      return false;
    }
  }
  return true;
}

}  // namespace vexa
