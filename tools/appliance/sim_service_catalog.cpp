// vexa-sim: the message service's side of the image catalog on disk
// (sim_catalog.h): what a restart takes back, what each change records, and
// the write before the reply. See sim_service.h.
#include <algorithm>

#include "tools/appliance/sim_catalog.h"
#include "tools/appliance/sim_service.h"

namespace vexa {

namespace {

CatalogImageRecord record_of(const sim::Image& im) {
  CatalogImageRecord r;
  r.id = im.id;
  r.lsu = im.lsu;
  r.basename = im.basename;
  r.date = im.date;
  r.text32 = im.text32;
  r.text1024 = im.text1024;
  r.text16 = im.text16;
  r.word = im.word;
  r.flags = im.flags;
  r.reserved = im.reserved;
  r.complete = im.complete;
  r.worm_flags = im.worm_flags;
  r.worm_interval = im.worm_interval;
  return r;
}

}  // namespace

void Service::Impl::restore_from_catalog() {
  if (catalog == nullptr) return;
  const CatalogState& st = catalog->loaded();
  next_id = std::max(next_id, st.next_id);
  // The configuration says which LSUs there are and their capacity; the
  // catalog what they hold. An LSU no longer configured keeps its images in
  // the catalog, unlisted, until it is configured again.
  for (const auto& [name, saved] : st.lsus) {
    auto it = lsus.find(name);
    if (it == lsus.end()) continue;
    it->second.used = saved.used;
    it->second.label = saved.label;
  }
  for (const auto& [id, saved] : st.images) {
    const CatalogImageRecord& r = saved.record;
    sim::Image im;
    im.id = id;
    im.lsu = r.lsu;
    im.basename = r.basename;
    im.date = r.date;
    im.text32 = r.text32;
    im.text1024 = r.text1024;
    im.text16 = r.text16;
    im.word = r.word;
    im.flags = r.flags;
    im.reserved = r.reserved;
    im.complete = r.complete;  // a backup cut short stays incomplete
    im.worm_flags = r.worm_flags;
    im.worm_interval = r.worm_interval;
    images[id] = im;
    next_id = std::max(next_id, id + 1);
  }
  store->attach_catalog(catalog);
}

void Service::Impl::note_image(const sim::Image& im) {
  if (catalog == nullptr) return;
  catalog->image(record_of(im));
  // Ids also name list handles: the next one is kept, so that an image
  // deleted after the last full write still holds its id.
  catalog->next_id(next_id);
}

void Service::Impl::note_lsu(const sim::Lsu& l) {
  if (catalog != nullptr) catalog->lsu(l.name, l.used, l.label);
}

void Service::Impl::note_deleted(uint64_t id) {
  if (catalog != nullptr) catalog->deleted(id);
}

bool Service::Impl::commit_catalog(bool everything, std::string* error) {
  if (catalog == nullptr || (!everything && !catalog->needs_commit())) return true;
  return catalog->commit(
      [this] {
        CatalogState st;
        st.next_id = next_id;
        for (const auto& [name, l] : lsus) st.lsus[name] = CatalogLsu{l.used, l.label};
        for (const auto& [id, im] : images) st.images[id].record = record_of(im);
        store->fill_catalog(&st);
        return st;
      },
      everything, error);
}

bool Service::sync_catalog(std::string* error) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->commit_catalog(true, error);
}

}  // namespace vexa
