// vexa-sim: images, their lists and space, and their extents and held tags.
// See sim_service.h.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "tools/appliance/sim_service.h"

namespace vexa {
namespace sim {

namespace {

// The strings go through c.keep because the record carries plain char pointers, while the two
// numbers are assigned directly. The property replies (by way of fill_info) and list_image share
// this, so both describe an image with the same seven fields.
void fill_def(Call& c, const Image& im, ost_image_def* d) {
  d->basename = c.keep(im.basename);
  d->img_date = c.keep(im.date);
  d->img_text32 = c.keep(im.text32);
  d->img_text1024 = c.keep(im.text1024);
  d->img_word = im.word;
  d->img_flags = im.flags;
  d->img_text16 = c.keep(im.text16);
}

// The size is asked of the store on each call rather than taken from the Image, so this needs an
// image the store was told about, as create_image does.
void fill_info(Call& c, const Image& im, ost_image_info* i) {
  fill_def(c, im, &i->def);
  i->info_text512 = c.keep(im.lsu);
  i->info_text1024 = c.keep("");
  i->size = c.sim->store->size(im.id);
  i->info_value = im.id;
  // Bit 0x4: the image is complete and may be opened for reading.
  i->info_flags = im.complete ? 0x4u : 0u;
}

// The newline keeps neighbouring parts from running together: "ab" + "c" and "a" + "bc" give
// different keys. For lsu1, an image "reads" and date 1700000000 the key is
// "lsu1\nreads\n1700000000". find_image joins the stored fields in the same order with the same
// separator, so a change here must be made there too.
std::string image_key(const std::string& lsu, const ost_image_def& d) {
  return lsu + "\n" + text_of(d.basename) + "\n" + text_of(d.img_date);
}

// Shared by the three open handlers. A null return means *status is set, and the caller passes it
// to c.fail. The image is looked up before the mode is checked, so an unknown image with a bad
// mode answers kEnoent, not kEinval.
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
  // Counted only after both checks, so a refused open leaves nothing for close_image to undo.
  // While the count is above zero, delete_image answers kEbusy.
  im->open_count++;
  return im;
}

// The create handlers leave the work to create_image and differ in the reply they build. The new
// image is already open when the reply goes out, so the client owes a close.
void create_image_v1(Call& c) {
  ost_create_image_req* q = c.request<ost_create_image_req>();
  uint32_t st = 0;
  Image* im = create_image(c, q->lsu_name, q->def, &st);
  if (im == nullptr) return c.fail(st);
  ost_value_reply r = {0, im->id};
  c.ok(&r);
}

// The request record is the one V1 uses; only the reply grows, by the port from the configuration.
void create_image_v2(Call& c) {
  ost_create_image_req* q = c.request<ost_create_image_req>();
  uint32_t st = 0;
  Image* im = create_image(c, q->lsu_name, q->def, &st);
  if (im == nullptr) return c.fail(st);
  ost_image_v2_rep r = {0, im->id, c.sim->cfg.dm_port};
  c.ok(&r);
}

void create_image_v3(Call& c) {
  ost_create_image_v3_req* q = c.request<ost_create_image_v3_req>();
  uint32_t st = 0;
  Image* im = create_image(c, q->lsu_name, q->def, &st);
  if (im == nullptr) return c.fail(st);
  // What was granted is what the image keeps as its flags.
  im->flags = grant_image_flags(c.sim->cfg, static_cast<uint32_t>(q->request_flags), false);
  // create_image has already noted the image with the flags of its definition, so it is noted
  // again now that the granted flags have replaced them.
  c.sim->note_image(*im);
  ost_image_v3_rep r = {0, im->id, c.sim->cfg.dm_port, static_cast<int32_t>(im->flags)};
  c.ok(&r);
}

void open_image_v1(Call& c) {
  ost_open_image_req* q = c.request<ost_open_image_req>();
  uint32_t st = 0;
  Image* im = open_image(c, q->lsu_name, q->def, q->mode, &st);
  if (im == nullptr) return c.fail(st);
  ost_value_reply r = {0, im->id};
  c.ok(&r);
}

void open_image_v2(Call& c) {
  ost_open_image_req* q = c.request<ost_open_image_req>();
  uint32_t st = 0;
  Image* im = open_image(c, q->lsu_name, q->def, q->mode, &st);
  if (im == nullptr) return c.fail(st);
  ost_image_v2_rep r = {0, im->id, c.sim->cfg.dm_port};
  c.ok(&r);
}

// Unlike create_image_v3, the grant here goes into the reply only: the image's own flags stay as
// they were. Opening for reading is passed on because grant_image_flags treats a hybrid read open
// more strictly than a hybrid write open.
void open_image_v3(Call& c) {
  ost_open_image_v3_req* q = c.request<ost_open_image_v3_req>();
  uint32_t st = 0;
  Image* im = open_image(c, q->lsu_name, q->def, q->stsmode, &st);
  if (im == nullptr) return c.fail(st);
  uint32_t granted = grant_image_flags(c.sim->cfg, static_cast<uint32_t>(q->request_flags),
                                       q->stsmode == OST_MODE_READ);
  ost_image_v3_rep r = {0, im->id, c.sim->cfg.dm_port, static_cast<int32_t>(granted)};
  c.ok(&r);
}

// An image that exists but is not open answers kEnoent as well, which also keeps the count from
// going below zero. Completion is one-way: a later close with complete set to 0 does not clear it,
// and the image is noted only when it changes from incomplete to complete.
void close_image(Call& c) {
  ost_close_image_req* q = c.request<ost_close_image_req>();
  Image* im = find_image(c.sim, q->image_id);
  if (im == nullptr || im->open_count == 0) return c.fail(kEnoent);
  im->open_count--;
  if (q->complete != 0 && !im->complete) {
    im->complete = true;
    c.sim->note_image(*im);
  }
  c.ok_status();
}

void delete_image(Call& c) {
  Service::Impl* s = c.sim;
  ost_delete_image_req* q = c.request<ost_delete_image_req>();
  Image* im = find_image(s, q->lsu_name, q->def);
  if (im == nullptr) return c.fail(kEnoent);
  if (im->open_count > 0) return c.fail(kEbusy);
  Lsu& l = s->lsus[im->lsu];
  // These copies are taken before the erase below, which ends the life of what im points to. They
  // are also what the failure path needs to put the image and the LSU's figure back.
  const uint64_t used = l.used;
  const Image kept = *im;
  const uint64_t id = im->id;
  // An image's share of the LSU is its stored size plus what is still reserved for it. The min
  // stops the unsigned figure from wrapping: with used at 100 and a share of 150, 100 is taken off
  // and used becomes 0.
  l.used -= std::min(l.used, s->store->size(id) + im->reserved);
  s->images.erase(id);
  s->note_lsu(l);
  s->note_deleted(id);
  // The deletion is on disk before anything of the image goes: a catalog
  // that cannot be written leaves the image as it was (the records stay
  // pending, and the next write, a whole one, takes the image back as
  // the model holds it), and a crash before the write leaves an image
  // whose data is all there.
  std::string why;
  if (!s->commit_catalog(false, &why)) {
    fprintf(stderr, "vexa-sim: image catalog not written: %s\n", why.c_str());
    s->images[id] = kept;
    l.used = used;
    return c.fail(kEinternal);
  }
  s->store->remove(id);  // its data-mover file too
  c.ok_status();
}

// Accepts a null image and answers kEnoent, so both callers can hand over the result of their
// lookup unchecked. The memset leaves the status at 0, which is success.
void image_prop_reply(Call& c, const Image* im) {
  if (im == nullptr) return c.fail(kEnoent);
  ost_image_info_rep r;
  memset(&r, 0, sizeof(r));
  fill_info(c, *im, &r.info);
  c.ok(&r);
}

void get_image_prop(Call& c) {
  image_prop_reply(c, find_image(c.sim, c.request<ost_image_id_req>()->image_id));
}

void get_image_prop_byname(Call& c) {
  ost_image_byname_req* q = c.request<ost_image_byname_req>();
  image_prop_reply(c, find_image(c.sim, q->lsu_name, q->def));
}

// The list is a snapshot of ids: images created later do not show up in it, and those deleted
// later are skipped by list_image. Handles come from the same counter as image ids, so a new
// handle does not repeat an id that counter gave out.
void open_image_list(Call& c) {
  Service::Impl* s = c.sim;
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
}

// Hands out one image per call and removes it from the list. With ids 3, 5, 7 and 5 deleted
// meanwhile, the calls answer 3, then 7, then kEnoent for the end. An unknown handle answers
// kEinval, so a client can tell the two apart. A finished list stays until close_image_list.
void list_image(Call& c) {
  Service::Impl* s = c.sim;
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
}

// erase returns how many entries it removed, so 0 means the handle was never given out or is
// already closed.
void close_image_list(Call& c) {
  if (c.sim->image_lists.erase(c.request<ost_image_list_handle_req>()->image_list_handle) == 0) {
    return c.fail(kEinval);
  }
  c.ok_status();
}

void reserve_lsuspace(Call& c) {
  ost_image_bytes_req* q = c.request<ost_image_bytes_req>();
  Image* im = find_image(c.sim, q->image_id);
  if (im == nullptr) return c.fail(kEnoent);
  Lsu& l = c.sim->lsus[im->lsu];
  // Comparing with the room left avoids a sum that a huge request could wrap; it relies on used
  // being at most capacity. With capacity 1000 and used 900, a request for 100 passes and one for
  // 101 answers kEnospc.
  if (q->bytes > l.capacity - l.used) return c.fail(kEnospc);
  // The same amount goes into both figures, because write_image and delete_image later take the
  // reservation off both. Repeated reservations for one image add up.
  l.used += q->bytes;
  im->reserved += q->bytes;
  c.sim->note_lsu(l);
  c.sim->note_image(*im);
  c.ok_status();
}

void write_image(Call& c) {
  ost_image_bytes_req* q = c.request<ost_image_bytes_req>();
  Image* im = find_image(c.sim, q->image_id);
  if (im == nullptr) return c.fail(kEnoent);
  Lsu& l = c.sim->lsus[im->lsu];
  // Reserved bytes that were not written go back to the LSU.
  uint64_t back = std::min(q->bytes, im->reserved);
  im->reserved -= back;
  l.used -= std::min(l.used, back);
  if (back != 0) {
    c.sim->note_lsu(l);
    c.sim->note_image(*im);
  }
  c.ok_status();
}

// OST_MIVO_SET_EXTENT and its V2 and V3: the three records begin with the
// same ten fields, and the longer ones carry more figures. A range written
// again replaces what it overlaps.
void set_extent(Call& c) {
  ost_mivo_extent* e = c.request<ost_mivo_extent>();
  if (find_image(c.sim, e->image_id) == nullptr) return c.fail(kEnoent);
  // The last test catches a range that wraps past 64 bits: an offset of UINT64_MAX - 5 plus a
  // length of 10 gives 4, which is less than 10.
  if (e->length == 0 || text_of(e->tag).empty() || e->image_offset + e->length < e->length) {
    return c.fail(kEinval);
  }
  ImageFigures f;
  f.extent_records = 1;
  f.virtual_tx = e->virtual_tx;
  f.virtual_rx = e->virtual_rx;
  f.actual_tx = e->actual_tx;
  f.actual_rx = e->actual_rx;
  f.mivo_time_ms = e->mivo_time_ms;
  // Anything other than the first message is at least a V2 record, so a V3 request passes through
  // this block and the next. Reading the longer record for the first message would go beyond its
  // ten fields.
  if (c.msg != OST_MIVO_SET_EXTENT) {
    const ost_mivo_extent_v2* v2 = c.request<ost_mivo_extent_v2>();
    f.bytes_input = v2->bytes_input;
    f.unique_precompressed = v2->unique_precompressed;
    f.unique_compressed = v2->unique_compressed;
  }
  if (c.msg == OST_MIVO_SET_EXTENT_V3) {
    const ost_mivo_extent_v3* v3 = c.request<ost_mivo_extent_v3>();
    f.ingest_data_bytes = v3->ingest_data_bytes;
    f.ingest_unique_bytes = v3->ingest_unique_bytes;
    f.ingest_synth_bytes = v3->ingest_synth_bytes;
    f.data_extents = v3->data_extents;
    f.synth_extents = v3->synth_extents;
    f.close_latency_ms = v3->close_latency_ms;
  }
  c.sim->store->set_extent(e->image_id, e->image_offset,
                           Extent{text_of(e->tag), e->tag_offset, e->length}, f);
  c.ok_status();
}

// Past the image's end the answer is an empty tag of length 0 with status
// 0: a reader learns where the image ends without an error.
void get_extent(Call& c) {
  ost_mivo_get_extent_req* q = c.request<ost_mivo_get_extent_req>();
  Extent at;
  // The store is asked only once the image is known to exist; if either check fails the answer is
  // kEnoent.
  if (find_image(c.sim, q->image_id) == nullptr ||
      !c.sim->store->extent_at(q->image_id, q->image_offset, &at)) {
    return c.fail(kEnoent);
  }
  ost_mivo_get_extent_rep r = {0, c.keep(at.tag), at.tag_offset, at.length};
  c.ok(&r);
}

// An empty tag is the client's mistake and answers kEinval, while a hold the store turns down
// answers kEnoent. Each successful hold needs its own drop_tag.
void hold_tag(Call& c) {
  ost_mivo_tag_req* q = c.request<ost_mivo_tag_req>();
  if (find_image(c.sim, q->image_id) == nullptr) return c.fail(kEnoent);
  if (text_of(q->tag).empty()) return c.fail(kEinval);
  if (!c.sim->store->hold(q->image_id, text_of(q->tag))) return c.fail(kEnoent);
  c.ok_status();
}

void drop_tag(Call& c) {
  ost_mivo_tag_req* q = c.request<ost_mivo_tag_req>();
  if (find_image(c.sim, q->image_id) == nullptr) return c.fail(kEnoent);
  // drop reports success as 0, whereas hold above reports it as true, so the two tests read the
  // opposite way round.
  if (c.sim->store->drop(q->image_id, text_of(q->tag)) != 0) return c.fail(kEnoent);
  c.ok_status();
}

void include_in_image(Call& c) {
  ost_include_in_image_req* q = c.request<ost_include_in_image_req>();
  if (find_image(c.sim, q->source_image) == nullptr ||
      find_image(c.sim, q->target_image) == nullptr) {
    return c.fail(kEnoent);
  }
  // Both ranges are checked for wrapping past 64 bits. A length of 0 passes here and is left to
  // the store.
  if (q->source_offset + q->length < q->length || q->target_offset + q->length < q->length) {
    return c.fail(kEinval);
  }
  if (!c.sim->store->include(q->source_image, q->source_offset, q->target_image, q->target_offset,
                             q->length)) {
    return c.fail(kEnoent);
  }
  ost_value_reply r = {0, q->length};
  c.ok(&r);
}

void check_space(Call& c) {
  Image* im = find_image(c.sim, c.request<mi_check_space_req>()->image_id);
  if (im == nullptr) return c.fail(kEnoent);
  const Lsu& l = c.sim->lsus[im->lsu];
  // Reserved bytes count as used, so an LSU can answer 0 before its data fills it. One free byte
  // is enough for a 1; used equal to capacity gives 0.
  mi_check_space_rep r = {0, l.used < l.capacity ? 1u : 0u};
  c.ok(&r);
}

}  // namespace

// The pointer leads into s->images, so it must not be used after delete_image erases that entry.
Image* find_image(Service::Impl* s, uint64_t id) {
  auto it = s->images.find(id);
  return it == s->images.end() ? nullptr : &it->second;
}

// Walks through all images, building a key for each, until one matches. create_image refuses a
// name that is already found here, so it adds no second match.
Image* find_image(Service::Impl* s, const char* lsu, const ost_image_def& d) {
  std::string key = image_key(text_of(lsu), d);
  for (auto& [id, im] : s->images) {
    if (im.lsu + "\n" + im.basename + "\n" + im.date == key) return &im;
  }
  return nullptr;
}

// Returns the image in the map, or null with *status set: kEnoent for an unknown LSU, kEexist when
// that LSU already has the same basename and date. Both checks come before an id is taken or the
// store is told, so a refusal leaves no trace.
Image* create_image(Call& c, const char* lsu_name, const ost_image_def& d, uint32_t* status) {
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
  // The creator holds the image open, so close_image has to run before delete_image will accept
  // it.
  im.open_count = 1;
  s->store->add(im.id, im.lsu, im.basename, im.date);
  // Points to the map's copy, not to the local im, so that create_image_v3 can still change the
  // flags of the real image.
  Image* made = &(s->images[im.id] = im);
  s->note_image(*made);
  return made;
}

// Built once, on the first call. The three set-extent messages share one handler, which tells them
// apart by c.msg; a further version would need its own entry here and its own branch there.
const HandlerTable& image_handlers() {
  static const HandlerTable table = {
      {OST_CREATE_IMAGE, create_image_v1},
      {OST_CREATE_IMAGE_V2, create_image_v2},
      {OST_CREATE_IMAGE_V3, create_image_v3},
      {OST_OPEN_IMAGE, open_image_v1},
      {OST_OPEN_IMAGE_V2, open_image_v2},
      {OST_OPEN_IMAGE_V3, open_image_v3},
      {OST_CLOSE_IMAGE, close_image},
      {OST_DELETE_IMAGE, delete_image},
      {OST_GET_IMAGE_PROP, get_image_prop},
      {OST_GET_IMAGE_PROP_BYNAME, get_image_prop_byname},
      {OST_OPEN_IMAGE_LIST, open_image_list},
      {OST_LIST_IMAGE, list_image},
      {OST_CLOSE_IMAGE_LIST, close_image_list},
      {OST_RESERVE_LSUSPACE, reserve_lsuspace},
      {OST_WRITE_IMAGE, write_image},
      {OST_MIVO_SET_EXTENT, set_extent},
      {OST_MIVO_SET_EXTENT_V2, set_extent},
      {OST_MIVO_SET_EXTENT_V3, set_extent},
      {OST_MIVO_GET_EXTENT, get_extent},
      {OST_MIVO_HOLD_TAG, hold_tag},
      {OST_MIVO_DROP_TAG, drop_tag},
      {OST_INCLUDE_IN_IMAGE, include_in_image},
      {OST_CHECK_SPACE, check_space},
  };
  return table;
}

}  // namespace sim

// Works in three steps whose order matters: refusals are applied after grants and so win over
// them, encryption that cannot be offered is dropped, and only then is a missing cipher type
// filled in.
uint32_t grant_image_flags(const Config& cfg, uint32_t request, bool read_open) {
  uint32_t g = (request | cfg.grant_flags) & ~cfg.refuse_flags;
  if (cfg.tls_dir.empty() && ((g & kImgHybrid) == 0 || read_open)) {
    // Bits the configuration grants are left out of the mask, so a forced encryption survives even
    // without a TLS directory. A bit both granted and refused is already gone by this point.
    g &= ~((kImgEncryption | kImgDmEncryption) & ~cfg.grant_flags);
  }
  const uint32_t types = kImgAes128 | kImgAes256 | kImgTlsAes256;
  // Hybrid encryption with no type named gets AES-256: hybrid plus encryption, 0x3, becomes 0xb.
  // If AES-256 is refused, the encryption bit stays with no type beside it.
  if ((g & kImgHybrid) != 0 && (g & kImgEncryption) != 0 && (g & types) == 0) {
    g |= kImgAes256 & ~cfg.refuse_flags;
  }
  return g;
}

}  // namespace vexa
