// vexa-sim: LSUs, their lists, labels and retention limits, and their
// replication partners (configured with repl_partner: every partner is
// listed, whatever slot counts the client sends, so that a client's own
// bound is what a test sees). See sim_service.h.
#include <string.h>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

// Fills the part both property replies share. The whole label goes into lsu_text1024 and at most
// its first 64 bytes into lsu_text64, so a 70-byte label is cut there and a 10-byte one is whole.
void fill_lsu_def(Call& c, const Lsu& l, ost_lsu_def* d) {
  d->lsu_name = c.keep(l.name);
  d->lsu_text1024 = c.keep(l.label);
  d->lsu_text2048 = c.keep("");
  d->lsu_text64 = c.keep(l.label.substr(0, 64));
  d->lsu_value1 = l.capacity;
  d->lsu_value2 = 262144;
}

// A template because the plain and v11 replies have different record types that share these three
// field names.
template <class Info>
void fill_lsu_stats(Call& c, const Lsu& l, Info* i) {
  i->lsu_server = c.keep(c.sim->cfg.server_name);
  i->capacity = l.capacity;
  i->used = l.used;
}

// Returns a pointer into the simulator's own map, or null for an unknown name, so label_lsu can
// change the entry in place.
Lsu* find_lsu(Call& c, const char* name) {
  auto it = c.sim->lsus.find(text_of(name));
  return it == c.sim->lsus.end() ? nullptr : &it->second;
}

// Takes a snapshot of matching names under a new handle, which list_lsu then consumes.
void open_lsu_list(Call& c) {
  Service::Impl* s = c.sim;
  ost_open_lsu_list_req* q = c.request<ost_open_lsu_list_req>();
  std::vector<std::string> names;
  std::string want = text_of(q->lsu_def.lsu_name);
  for (auto& [name, l] : s->lsus) {
    // A nonzero all_lsus overrides the name, and an empty name also selects all. An unknown name
    // still gets a handle, and its first list call answers kEnoent.
    if (q->all_lsus != 0 || want.empty() || want == name) names.push_back(name);
  }
  // repl_prop_open draws from the same counter.
  uint64_t h = s->next_id++;
  s->lsu_lists[h] = names;
  ost_value_reply r = {0, h};
  c.ok(&r);
}

// Each call hands out one name: a list of two gives two replies, then kEnoent, and the handle
// stays valid until closed.
void list_lsu(Call& c) {
  Service::Impl* s = c.sim;
  auto it = s->lsu_lists.find(c.request<ost_lsulist_handle_req>()->lsulist_handle);
  if (it == s->lsu_lists.end()) return c.fail(kEinval);
  if (it->second.empty()) return c.fail(kEnoent);  // no more entries
  // Looked up by name now, so a label changed since the list was opened shows. The reference is
  // into lsus, so erasing the list's entry leaves it usable.
  Lsu& l = s->lsus[it->second.front()];
  it->second.erase(it->second.begin());
  ost_lsu_info_rep r;
  memset(&r, 0, sizeof(r));
  fill_lsu_def(c, l, &r.lsu.lsu_def);
  fill_lsu_stats(c, l, &r.lsu);
  c.ok(&r);
}

void close_lsu_list(Call& c) {
  // erase counts what it removed, so closing a handle twice answers kEinval the second time.
  if (c.sim->lsu_lists.erase(c.request<ost_lsulist_handle_req>()->lsulist_handle) == 0) {
    return c.fail(kEinval);
  }
  c.ok_status();
}

void get_lsu_prop_byname(Call& c) {
  Lsu* l = find_lsu(c, c.request<ost_lsu_name_req>()->lsu_name);
  if (l == nullptr) return c.fail(kEnoent);
  ost_lsu_info_rep r;
  memset(&r, 0, sizeof(r));
  fill_lsu_def(c, *l, &r.lsu.lsu_def);
  fill_lsu_stats(c, *l, &r.lsu);
  c.ok(&r);
}

void get_lsu_prop_byname_v11(Call& c) {
  Lsu* l = find_lsu(c, c.request<ost_lsu_name_req>()->lsu_name);
  if (l == nullptr) return c.fail(kEnoent);
  ost_lsu_info_v11_rep r;
  memset(&r, 0, sizeof(r));
  // The v11 record nests the common definition one level deeper; what the two helpers don't set
  // stays zero from the memset.
  fill_lsu_def(c, *l, &r.lsu.lsu_def.def);
  fill_lsu_stats(c, *l, &r.lsu);
  c.ok(&r);
}

void label_lsu(Call& c) {
  ost_label_lsu_req* q = c.request<ost_label_lsu_req>();
  Lsu* l = find_lsu(c, q->lsu_name);
  if (l == nullptr) return c.fail(kEnoent);
  l->label = text_of(q->lsu_label);
  // Called after the assignment, so it gets the LSU with its new label.
  c.sim->note_lsu(*l);
  c.ok_status();
}

void get_lsu_worm_prop_byname(Call& c) {
  Lsu* l = find_lsu(c, c.request<ost_lsu_name_req>()->lsu_name);
  if (l == nullptr) return c.fail(kEnoent);
  ost_lsu_worm_prop_rep r;
  memset(&r, 0, sizeof(r));
  r.worm.worm_flags = l->worm_flags;
  r.worm.indelible_minimum_interval = l->worm_min;
  r.worm.indelible_maximum_interval = l->worm_max;
  r.worm.user_info = c.keep("");
  c.ok(&r);
}

void repl_prop_open(Call& c) {
  Service::Impl* s = c.sim;
  Lsu* l = find_lsu(c, c.request<ost_lsu_repl_prop_open_req>()->lsu_name);
  if (l == nullptr) return c.fail(kEnoent);
  uint64_t h = s->next_id++;
  // A copy of the partners, so popping entries while listing leaves the LSU's own set intact.
  s->repl_lists[h].assign(l->partners.begin(), l->partners.end());
  ost_value_reply r = {0, h};
  c.ok(&r);
}

void repl_prop_list(Call& c) {
  auto it = c.sim->repl_lists.find(c.request<ost_repl_list_handle_req>()->repl_list_handle);
  if (it == c.sim->repl_lists.end()) return c.fail(kEinval);
  if (it->second.empty()) return c.fail(kEnoent);  // no more partners
  // Copied, not referenced, because pop_front destroys the element before the reply is filled.
  const ReplPartnerConfig p = it->second.front();
  it->second.pop_front();
  ost_lsu_repl_prop_list_rep r;
  memset(&r, 0, sizeof(r));
  r.prop.partner_server = c.keep(p.server);
  r.prop.partner_lsu = c.keep(p.partner_lsu);
  r.prop.repl_type = p.type;
  c.ok(&r);
}

void repl_prop_close(Call& c) {
  if (c.sim->repl_lists.erase(c.request<ost_repl_list_handle_req>()->repl_list_handle) == 0) {
    return c.fail(kEinval);
  }
  c.ok_status();
}

}  // namespace

// Built on the first call and shared afterwards; the handlers have internal linkage, so other
// files reach them through this table.
const HandlerTable& lsu_handlers() {
  static const HandlerTable table = {
      {OST_OPEN_LSU_LIST, open_lsu_list},
      {OST_LIST_LSU, list_lsu},
      {OST_CLOSE_LSU_LIST, close_lsu_list},
      {OST_GET_LSU_PROP_BYNAME, get_lsu_prop_byname},
      {OST_GET_LSU_PROP_BYNAME_V11, get_lsu_prop_byname_v11},
      {OST_LABEL_LSU, label_lsu},
      {OST_GET_LSU_WORM_PROP_BYNAME, get_lsu_worm_prop_byname},
      {OST_LSU_REPL_PROP_OPEN_V11, repl_prop_open},
      {OST_LSU_REPL_PROP_LIST_V11, repl_prop_list},
      {OST_LSU_REPL_PROP_CLOSE_V11, repl_prop_close},
  };
  return table;
}

}  // namespace sim
}  // namespace vexa
