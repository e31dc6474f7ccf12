// vexa-sim: events. Detached events are kept and listed; there are none by
// default. See sim_service.h.
#include <string.h>

#include <algorithm>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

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

std::vector<Event>::iterator find_event(Service::Impl* s, uint64_t seqno, const char* server) {
  return std::find_if(s->events.begin(), s->events.end(), [&](const Event& e) {
    return e.seqno == seqno && e.server == text_of(server);
  });
}

void add_detached_event(Call& c) {
  Service::Impl* s = c.sim;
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
}

void add_detached_event_contd(Call& c) {
  Service::Impl* s = c.sim;
  auto* q = c.request<ost_add_detached_event_contd_req>();
  auto e = std::find_if(s->events.begin(), s->events.end(),
                        [&](const Event& ev) { return ev.id == q->event_id; });
  if (e == s->events.end()) return c.fail(kEnoent);
  e->payloads.emplace_back();
  if (!store_payload(&q->payload, &e->payloads.back())) return c.fail(kEinval);
  c.ok_status();
}

void get_event(Call& c) {
  auto* q = c.request<ost_get_event_req>();
  for (const Event& e : c.sim->events) {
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
  c.fail(kEnoevent);
}

void get_event_payload(Call& c) {
  auto* q = c.request<ost_get_event_payload_req>();
  auto e = find_event(c.sim, q->evseqno, q->event_server_name);
  if (e == c.sim->events.end()) return c.fail(kEnoent);
  if (q->start_fragment < 0 || static_cast<size_t>(q->start_fragment) >= e->payloads.size()) {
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
}

void delete_event(Call& c) {
  auto* q = c.request<ost_delete_event_req>();
  auto it = find_event(c.sim, q->evseqno, q->event_server_name);
  if (it == c.sim->events.end()) return c.fail(kEnoent);
  c.sim->events.erase(it);
  c.ok_status();
}

}  // namespace

const HandlerTable& event_handlers() {
  static const HandlerTable table = {
      {OST_ADD_DETACHED_EVENT, add_detached_event},
      {OST_ADD_DETACHED_EVENT_CONTD, add_detached_event_contd},
      {OST_GET_EVENT, get_event},
      {OST_GET_EVENT_PAYLOAD, get_event_payload},
      {OST_DELETE_EVENT, delete_event},
  };
  return table;
}

}  // namespace sim
}  // namespace vexa
