// vexa-sim's image store. See sim_image_store.h.
#include "tools/appliance/sim_image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tools/appliance/sim_catalog.h"
#include "tools/appliance/sim_engine.h"

namespace vexa {

namespace {

// Tag bytes of a tag's hexadecimal text; false for anything else.
bool tag_bytes(const std::string& text, std::string* out) {
  // Two digits make one byte, so an odd length is refused, and so is an empty text. Refused here,
  // *out is untouched; a bad digit further on leaves it with the bytes decoded so far.
  if (text.empty() || text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; k++) {
      const char c = text[k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      // The first digit of a pair is the high half: "4f" gives 4, then 4 * 16 + 15 = 79.
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// Moves up to `length` bytes of `in` from `from` to `out` at `to`, a
// megabyte at a time, stopping early where `in` ends; *moved is what was
// written. False on a failed read or write. Includes and copies inside the
// appliance both go through it.
bool move_bytes(int in, uint64_t from, int out, uint64_t to, uint64_t length, uint64_t* moved) {
  *moved = 0;
  std::vector<char> buf(1 << 20);
  while (*moved < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), length - *moved));
    const ssize_t got = pread(in, buf.data(), want, static_cast<off_t>(from + *moved));
    if (got == 0) return true;  // the source ends here
    if (got < 0) return false;
    size_t put = 0;
    // pwrite may take fewer bytes than it is given, so the rest of the chunk is offered again from
    // `put` until all of it is written.
    while (put < static_cast<size_t>(got)) {
      const ssize_t w = pwrite(out, buf.data() + put, static_cast<size_t>(got) - put,
                               static_cast<off_t>(to + *moved + put));
      if (w <= 0) return false;
      put += static_cast<size_t>(w);
    }
    *moved += put;
  }
  return true;
}

// The directory holding a file below `root`, walked without following a
// link (as the data mover opens it), and the last component; -1 when the
// walk fails.
int parent_of(const std::string& root, const std::string& name, std::string* last) {
  // The root itself may be a link; O_NOFOLLOW applies only to the directories below it.
  int dfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  for (;;) {
    // One test serves the root's open and each openat below, since a failed `next` becomes dfd
    // before the loop comes round.
    if (dfd < 0) return -1;
    const size_t slash = name.find('/', start);
    // The last component is handed back unopened, so a caller must refuse a link there itself. For
    // "h/a/x_1.img" the result is a descriptor of "a", which the caller closes, and "x_1.img".
    if (slash == std::string::npos) {
      *last = name.substr(start);
      return dfd;
    }
    const std::string comp = name.substr(start, slash - start);
    const int next = openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dfd);
    dfd = next;
    start = slash + 1;
  }
}

}  // namespace

// set_extent() keeps an image's running sums with this and totals() adds the images together with
// it, so a new field has to be added here as well as in text().
void ImageFigures::add(const ImageFigures& o) {
  extent_records += o.extent_records;
  virtual_tx += o.virtual_tx;
  virtual_rx += o.virtual_rx;
  actual_tx += o.actual_tx;
  actual_rx += o.actual_rx;
  mivo_time_ms += o.mivo_time_ms;
  bytes_input += o.bytes_input;
  unique_precompressed += o.unique_precompressed;
  unique_compressed += o.unique_compressed;
  ingest_data_bytes += o.ingest_data_bytes;
  ingest_unique_bytes += o.ingest_unique_bytes;
  ingest_synth_bytes += o.ingest_synth_bytes;
  data_extents += o.data_extents;
  synth_extents += o.synth_extents;
  close_latency_ms += o.close_latency_ms;
  dm_bytes_written += o.dm_bytes_written;
  dm_bytes_read += o.dm_bytes_read;
}

std::string ImageFigures::text() const {
  // The order of this table is the order of the output. Each pair starts with a space, so the text
  // can follow other words directly.
  const std::pair<const char*, uint64_t> fields[] = {
      {"extent_records", extent_records},
      {"virtual_tx", virtual_tx},
      {"virtual_rx", virtual_rx},
      {"actual_tx", actual_tx},
      {"actual_rx", actual_rx},
      {"mivo_time_ms", mivo_time_ms},
      {"bytes_input", bytes_input},
      {"unique_precompressed", unique_precompressed},
      {"unique_compressed", unique_compressed},
      {"ingest_data_bytes", ingest_data_bytes},
      {"ingest_unique_bytes", ingest_unique_bytes},
      {"ingest_synth_bytes", ingest_synth_bytes},
      {"data_extents", data_extents},
      {"synth_extents", synth_extents},
      {"close_latency_ms", close_latency_ms},
      {"dm_bytes_written", dm_bytes_written},
      {"dm_bytes_read", dm_bytes_read},
  };
  std::string out;
  for (const auto& [key, value] : fields)
    out += std::string(" ") + key + "=" + std::to_string(value);
  return out;
}

ImageStore::ImageStore(std::string dm_root) : dm_root_(std::move(dm_root)) {}

void ImageStore::set_engine(SimEngine* engine) {
  std::lock_guard<std::mutex> g(mu_);
  engine_ = engine;
}

void ImageStore::attach_catalog(std::shared_ptr<Catalog> catalog) {
  std::lock_guard<std::mutex> g(mu_);
  // Returning before the loop matters when the same catalog comes again: copying its loaded images
  // a second time would overwrite what the store has changed since.
  if (catalog == nullptr || catalog_ == catalog) return;
  catalog_ = std::move(catalog);
  for (const auto& [id, im] : catalog_->loaded().images) {
    Data& d = images_[id];
    d.lsu = im.record.lsu;
    d.basename = im.record.basename;
    d.date = im.record.date;
    d.extents = im.extents;
    d.extent_size = im.extent_size;
    d.holds = im.holds;
    d.figures = im.figures;
    d.file = im.file;
  }
}

void ImageStore::fill_catalog(CatalogState* state) const {
  std::lock_guard<std::mutex> g(mu_);
  // Walks the images `state` names, not the store's own: an image only the store knows is not
  // added, and one the store does not know keeps what `state` had.
  for (auto& [id, im] : state->images) {
    auto it = images_.find(id);
    if (it == images_.end()) continue;
    const Data& d = it->second;
    im.extents = d.extents;
    im.extent_size = d.extent_size;
    im.holds = d.holds;
    im.figures = d.figures;
    im.file = d.file;
  }
}

void ImageStore::add(uint64_t id, const std::string& lsu, const std::string& basename,
                     const std::string& date) {
  std::lock_guard<std::mutex> g(mu_);
  Data& d = images_[id];
  // An id that is already present starts afresh: its old extents, holds, figures and file name are
  // dropped, not merged into the new image.
  d = Data();
  d.lsu = lsu;
  d.basename = basename;
  d.date = date;
}

void ImageStore::remove(uint64_t id) {
  // The name is copied out because the entry is erased under the lock, while the directory walk
  // and the unlink run after the lock is released.
  std::string file;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = images_.find(id);
    if (it == images_.end()) return;
    file = it->second.file;
    images_.erase(it);
  }
  // The image is already forgotten at this point, so a failed walk or unlink is not reported and
  // leaves at most the file behind.
  if (file.empty() || dm_root_.empty()) return;
  std::string last;
  const int dfd = parent_of(dm_root_, file, &last);
  if (dfd < 0) return;
  unlinkat(dfd, last.c_str(), 0);  // never follows a link at the end
  close(dfd);
}

bool ImageStore::set_extent(uint64_t id, uint64_t offset, sim::Extent e,
                            const ImageFigures& figures) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return false;
  Data& d = it->second;
  // The end only grows: an extent at 100 of length 50 moves an end of 120 to 150, while one that
  // falls inside the image leaves it alone.
  d.extent_size = std::max(d.extent_size, offset + e.length);
  // The catalog is given the extent before put_extent, because `e` is moved into the map there and
  // must not be read afterwards.
  if (catalog_ != nullptr) catalog_->extent(id, offset, e);
  sim::put_extent(&d.extents, offset, std::move(e));
  d.figures.add(figures);
  // What is recorded is the image's new end and its sums so far, not just this record's share.
  if (catalog_ != nullptr) {
    catalog_->extent_size(id, d.extent_size);
    catalog_->figures(id, d.figures, false);
  }
  return true;
}

// The call below needs its sim:: prefix: within a member function the bare name would find this
// method instead.
bool ImageStore::extent_at(uint64_t id, uint64_t offset, sim::Extent* out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return false;
  *out = sim::extent_at(it->second.extents, it->second.extent_size, offset);
  return true;
}

bool ImageStore::include(uint64_t source, uint64_t source_offset, uint64_t target,
                         uint64_t target_offset, uint64_t length) {
  std::lock_guard<std::mutex> g(mu_);
  auto src = images_.find(source);
  auto dst = images_.find(target);
  if (src == images_.end() || dst == images_.end()) return false;
  const Data& s = src->second;
  // Both tests are needed. An include or copy of nothing but holes leaves the map empty yet sets
  // extent_size, and such an image still counts as kept as extents.
  if (s.extents.empty() && s.extent_size == 0) {
    // An image kept in its data-mover file lends its bytes: the target's
    // file receives them (the target would otherwise read as extents).
    const bool named = !dst->second.file.empty();
    // A source with neither extents nor a file has nothing to lend, so the call succeeds and the
    // target stays as it was.
    if (s.file.empty()) return true;
    // mu_ stays held while these bytes move, unlike in copy(), because the helper works directly
    // on both images' entries and may set the target's file name.
    if (!include_file_bytes(s, source_offset, &dst->second, target_offset, length)) return false;
    // `named` was taken before the call, so the catalog hears of the file name only when this
    // include gave the target one.
    if (catalog_ != nullptr && !named) catalog_->file(target, dst->second.file, false);
    return true;
  }
  const uint64_t end = source_offset + length;
  // Taken first: the source may be the target.
  std::vector<std::pair<uint64_t, sim::Extent>> taken;
  // Each extent is cut to the range. With source_offset 120 and length 100, an extent at 100 of
  // length 50 gives lo 120 and hi 150: a piece of 30 bytes that starts 20 further into its BLOB
  // and lands at target_offset.
  for (const auto& [off, e] : src->second.extents) {
    const uint64_t lo = std::max(off, source_offset);
    const uint64_t hi = std::min(off + e.length, end);
    if (lo >= hi) continue;
    taken.emplace_back(target_offset + (lo - source_offset),
                       sim::Extent{e.tag, e.tag_offset + (lo - off), hi - lo});
  }
  Data& d = dst->second;
  // Clearing the whole range first is what carries the source's holes over; without it the
  // target's old extents would show through them.
  sim::clear_range(&d.extents, target_offset, length);
  if (catalog_ != nullptr) catalog_->clear(target, target_offset, length);
  for (auto& [off, e] : taken) {
    if (catalog_ != nullptr) catalog_->extent(target, off, e);
    sim::put_extent(&d.extents, off, std::move(e));
  }
  // The target grows by the full length even where the source had only holes, but an include of
  // length 0 must not move its end. No holds are added here, unlike in copy().
  if (length > 0) d.extent_size = std::max(d.extent_size, target_offset + length);
  if (catalog_ != nullptr) catalog_->extent_size(target, d.extent_size);
  return true;
}

bool ImageStore::include_file_bytes(const Data& s, uint64_t source_offset, Data* d,
                                    uint64_t target_offset, uint64_t length) const {
  if (dm_root_.empty()) return false;
  std::string target_file = d->file;
  if (target_file.empty()) {
    // Not opened yet: the name it will have beside the source's.
    const size_t lsu_slash = s.file.rfind('/', s.file.rfind('/') - 1);
    // For "h/a/x_1.img" lsu_slash is 1, so the prefix "h/" is kept and only the LSU and the file
    // name are the target's.
    if (lsu_slash == std::string::npos) return false;
    target_file =
        s.file.substr(0, lsu_slash + 1) + d->lsu + "/" + d->basename + "_" + d->date + ".img";
  }
  std::string last;
  int dfd = parent_of(dm_root_, s.file, &last);
  if (dfd < 0) return false;
  const int in = openat(dfd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(dfd);
  if (in < 0) return false;
  // parent_of opens directories and makes none, so the target's LSU directory must already exist
  // here; copy() creates it. `last` is reused, which is why the source is opened first.
  dfd = parent_of(dm_root_, target_file, &last);
  const int out =
      dfd < 0 ? -1 : openat(dfd, last.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dfd >= 0) close(dfd);
  uint64_t done = 0;
  // Past the source's end the rest stays a hole.
  bool ok = out >= 0 && move_bytes(in, source_offset, out, target_offset, length, &done);
  struct stat st;
  // Only a file that ends too soon is resized, as ftruncate would cut a longer one. With
  // target_offset 100 and length 50, a source giving 20 bytes leaves the end at 120, and it is
  // moved to 150.
  if (ok && fstat(out, &st) == 0 && static_cast<uint64_t>(st.st_size) < target_offset + length) {
    ok = ftruncate(out, static_cast<off_t>(target_offset + length)) == 0;
  }
  if (out >= 0) close(out);
  close(in);
  // The name is kept only after success, so a failed include leaves a target that had no file
  // still without one.
  if (ok && d->file.empty()) d->file = target_file;
  return ok;
}

// Works in two stages. Under mu_ it checks the images, cuts the range and, for a source kept as
// extents, does the whole copy; for a file it settles both names there and moves the bytes after
// letting the lock go.
bool ImageStore::copy(uint64_t source, uint64_t source_offset, uint64_t target,
                      uint64_t target_offset, uint64_t length, uint64_t* copied) {
  *copied = 0;
  // Copies of the names, since either image may be removed once the lock is released.
  std::string src_file, dst_file;
  uint64_t n = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto src = images_.find(source);
    auto dst = images_.find(target);
    if (src == images_.end() || dst == images_.end()) return false;
    const uint64_t size = size_of(src->second);
    // Starting at or past the source's end is a success with *copied 0. That includes a source
    // with no data yet, whose size is 0.
    if (source_offset >= size || length == 0) return true;
    // With a size of 1000, source_offset 900 and length 500, n is 100.
    n = std::min(length, size - source_offset);
    // Target offsets come from the client: a range that would wrap copies
    // nothing.
    if (target_offset > UINT64_MAX - n) return true;
    if (!src->second.extents.empty() || src->second.extent_size > 0) {
      // Collected before the target is cleared, because the two images may be the same one and
      // clearing would then destroy the source.
      std::vector<std::pair<uint64_t, sim::Extent>> taken;
      const uint64_t end = source_offset + n;
      for (const auto& [off, e] : src->second.extents) {
        const uint64_t lo = std::max(off, source_offset);
        const uint64_t hi = std::min(off + e.length, end);
        if (lo >= hi) continue;
        taken.emplace_back(target_offset + (lo - source_offset),
                           sim::Extent{e.tag, e.tag_offset + (lo - off), hi - lo});
      }
      Data& d = dst->second;
      sim::clear_range(&d.extents, target_offset, n);
      if (catalog_ != nullptr) catalog_->clear(target, target_offset, n);
      for (auto& [off, e] : taken) {
        // Holds are counted per piece, so two pieces with the same tag raise its count by 2. A tag
        // new to the target starts from 0 and becomes 1.
        const uint64_t holds = ++d.holds[e.tag];
        if (catalog_ != nullptr) {
          catalog_->hold(target, e.tag, holds);
          catalog_->extent(target, off, e);
        }
        sim::put_extent(&d.extents, off, std::move(e));
      }
      // No test for an empty range is needed, as include() has: n is at least 1 after the checks
      // above.
      d.extent_size = std::max(d.extent_size, target_offset + n);
      if (catalog_ != nullptr) catalog_->extent_size(target, d.extent_size);
      *copied = n;
      return true;
    }
    src_file = src->second.file;
    if (src_file.empty() || dm_root_.empty()) return false;
    if (dst->second.file.empty()) {
      // Beside the source: "SERVER_HOST/LSU/BASENAME_DATE.img".
      const size_t slash = src_file.find('/');
      if (slash == std::string::npos) return false;
      // The name is set under the lock before any byte moves, and it stays if the copy then fails.
      // Until the file exists size_of() finds nothing and gives 0.
      dst->second.file = src_file.substr(0, slash) + "/" + dst->second.lsu + "/" +
                         dst->second.basename + "_" + dst->second.date + ".img";
      if (catalog_ != nullptr) catalog_->file(target, dst->second.file, false);
    }
    dst_file = dst->second.file;
  }
  // The bytes move outside the lock, as the data mover's do.
  std::string last;
  int sdir = parent_of(dm_root_, src_file, &last);
  if (sdir < 0) return false;
  const int in = openat(sdir, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(sdir);
  if (in < 0) return false;
  const size_t cut = dst_file.rfind('/');
  const size_t lsu_cut = dst_file.rfind('/', cut - 1);
  // For "h/a/x_1.img" cut is 3 and lsu_cut is 1, so parent_of gets "h/". The trailing slash makes
  // it open "h" itself and leave `last` empty.
  int ddir = parent_of(dm_root_, dst_file.substr(0, lsu_cut + 1), &last);
  if (ddir >= 0) {
    const std::string lsu_dir = dst_file.substr(lsu_cut + 1, cut - lsu_cut - 1);
    mkdirat(ddir, lsu_dir.c_str(), 0700);  // EEXIST is fine; openat says the rest
    // O_NOFOLLOW matters because mkdirat also fails with EEXIST when a link already has that name;
    // this open refuses it.
    const int l = openat(ddir, lsu_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(ddir);
    ddir = l;
  }
  // Opened without O_TRUNC, so bytes the target already has outside the copied range are kept.
  const int out = ddir < 0 ? -1
                           : openat(ddir, dst_file.substr(cut + 1).c_str(),
                                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (ddir >= 0) close(ddir);
  // The file may end early: what is there is copied.
  const bool ok = out >= 0 && move_bytes(in, source_offset, out, target_offset, n, copied);
  close(in);
  if (out >= 0) close(out);
  return ok;
}

bool ImageStore::hold(uint64_t id, const std::string& tag) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return false;
  const uint64_t n = ++it->second.holds[tag];
  if (catalog_ != nullptr) catalog_->hold(id, tag, n);
  return true;
}

int ImageStore::drop(uint64_t id, const std::string& tag) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return 1;
  auto h = it->second.holds.find(tag);
  if (h == it->second.holds.end()) return 2;
  // The count cannot wrap below zero: hold() and copy() store counts of 1 or more, and an entry
  // that reaches 0 is erased on the next line.
  const uint64_t n = --h->second;
  if (n == 0) it->second.holds.erase(h);
  // `n` is a copy, so it outlives the erased entry; the catalog is told of the last drop as a
  // count of 0.
  if (catalog_ != nullptr) catalog_->hold(id, tag, n);
  return 0;
}

uint64_t ImageStore::size_of(const Data& d) const {
  // Extents win over a file: once an image has an end set by extents, the length of its file plays
  // no part in its size.
  if (!d.extents.empty() || d.extent_size > 0) return d.extent_size;
  if (d.file.empty() || dm_root_.empty()) return 0;
  std::string last;
  const int dfd = parent_of(dm_root_, d.file, &last);
  if (dfd < 0) return 0;
  struct stat st;
  // A link is looked at as itself, so it is not a regular file and the size is 0, as it is for a
  // missing file or a directory.
  const bool ok = fstatat(dfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  close(dfd);
  return ok ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t ImageStore::size(uint64_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  return it == images_.end() ? 0 : size_of(it->second);
}

uint64_t ImageStore::image_of_file(const std::string& name) {
  const size_t file_slash = name.rfind('/');
  // A slash at position 0 has to be refused here: file_slash - 1 would wrap to the largest value
  // and the next search would cover the whole name again.
  if (file_slash == std::string::npos || file_slash == 0) return 0;
  const size_t lsu_slash = name.rfind('/', file_slash - 1);
  if (lsu_slash == std::string::npos) return 0;
  const std::string lsu = name.substr(lsu_slash + 1, file_slash - lsu_slash - 1);
  const std::string file = name.substr(file_slash + 1);
  std::lock_guard<std::mutex> g(mu_);
  // Only the last two components are compared, so "h1/a/x_1.img" and "h2/a/x_1.img" stand for the
  // same image. If several images match, the lowest id wins, as the map is in id order.
  for (auto& [id, d] : images_) {
    if (d.lsu == lsu && file == d.basename + "_" + d.date + ".img") {
      // A later name for the same image still finds its id but does not replace the file name it
      // already has.
      if (d.file.empty()) {
        d.file = name;
        if (catalog_ != nullptr) catalog_->file(id, name, true);
      }
      return id;
    }
  }
  return 0;
}

bool ImageStore::extent_size(uint64_t id, uint64_t* size) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  // An unknown image and one kept in a file give the same answer, and *size is not written for
  // either.
  if (it == images_.end() || (it->second.extents.empty() && it->second.extent_size == 0)) {
    return false;
  }
  *size = it->second.extent_size;
  return true;
}

std::unique_ptr<SimBlobReader> ImageStore::open_reader() const {
  std::lock_guard<std::mutex> g(mu_);
  return engine_ != nullptr ? engine_->open_reader() : nullptr;
}

bool ImageStore::read(uint64_t id, uint64_t offset, uint64_t length, unsigned char* out,
                      uint64_t* got, SimBlobReader* reader) const {
  *got = 0;
  // The extents the range touches, copied out: the engine is read without
  // the store's lock.
  std::vector<std::pair<uint64_t, sim::Extent>> parts;
  SimEngine* engine;
  uint64_t n;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = images_.find(id);
    if (it == images_.end()) return false;
    const Data& d = it->second;
    if (d.extents.empty() && d.extent_size == 0) return false;
    engine = engine_;
    // A read at or past the end succeeds with *got 0, which is how the end differs from a failure.
    if (offset >= d.extent_size) return true;
    n = std::min(length, d.extent_size - offset);
    // upper_bound finds the first extent starting after `offset`, so the one before it may still
    // cover it. With extents at 0 and 100 and offset 150, it gives end() and the step back lands
    // on 100. An extent that ends before `offset` is skipped by the lo >= hi test.
    auto e = d.extents.upper_bound(offset);
    if (e != d.extents.begin()) --e;
    for (; e != d.extents.end() && e->first < offset + n; ++e) {
      const uint64_t lo = std::max(e->first, offset);
      const uint64_t hi = std::min(e->first + e->second.length, offset + n);
      if (lo >= hi) continue;
      parts.emplace_back(
          lo - offset, sim::Extent{e->second.tag, e->second.tag_offset + (lo - e->first), hi - lo});
    }
  }
  // Only the holes are zeroed: the extents' bytes overwrite the rest, and
  // a restore's windows are mostly extents (the parts are in offset order
  // and never overlap).
  uint64_t filled = 0;
  for (const auto& [at, e] : parts) {
    std::string tag;
    uint64_t placed = 0;
    // In a window of 100 bytes with one part at 20 of length 30, this zeroes 0 to 20 and `filled`
    // becomes 50; the memset after the loop zeroes 50 to 100.
    if (at > filled) memset(out + filled, 0, at - filled);
    filled = at + e.length;
    // The engine is needed only when the range touches an extent, so a range of holes alone reads
    // as zeros without one. On this failure and the next, *got stays 0 although `out` may be
    // partly written.
    if (engine == nullptr || !tag_bytes(e.tag, &tag)) return false;
    const bool read =
        reader != nullptr
            ? reader->read(tag, e.tag_offset, e.length, out + at, &placed)
            : engine->read_blob_anywhere(tag, e.tag_offset, e.length, out + at, &placed);
    if (!read || placed != e.length) {
      return false;  // an extent past its BLOB's end is as unreadable as a lost BLOB
    }
  }
  if (n > filled) memset(out + filled, 0, n - filled);
  *got = n;
  return true;
}

void ImageStore::count_dm(uint64_t id, uint64_t written, uint64_t read) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = images_.find(id);
  if (it == images_.end()) return;
  it->second.figures.dm_bytes_written += written;
  it->second.figures.dm_bytes_read += read;
  // A call with both counts zero changes no figure, so the catalog is not bothered with it.
  if (catalog_ != nullptr && (written != 0 || read != 0)) {
    catalog_->figures(id, it->second.figures, true);
  }
}

// Static, so it cannot reach dm_root_; the caller works out the size with size_of() and passes it
// in.
ImageSummary ImageStore::summary_of(const Data& d, uint64_t size) {
  ImageSummary s;
  s.size = size;
  s.extents = d.extents.size();
  for (const auto& [tag, n] : d.holds) s.holds += n;
  s.kept_as_extents = !d.extents.empty() || d.extent_size > 0;
  s.figures = d.figures;
  return s;
}

bool ImageStore::summary(const std::string& lsu, const std::string& basename,
                         const std::string& date, ImageSummary* out) const {
  std::lock_guard<std::mutex> g(mu_);
  // The images are keyed by id, so a search by name goes through them in id order and stops at the
  // first match.
  for (const auto& [id, d] : images_) {
    if (d.lsu == lsu && d.basename == basename && d.date == date) {
      *out = summary_of(d, size_of(d));
      return true;
    }
  }
  return false;
}

ImageStore::Totals ImageStore::totals() const {
  // Held for the whole sum, so the totals describe one moment of the store. size_of() looks up the
  // file of each image not kept as extents, so the lock also spans those calls.
  std::lock_guard<std::mutex> g(mu_);
  Totals t;
  for (const auto& [id, d] : images_) {
    const ImageSummary s = summary_of(d, size_of(d));
    t.images++;
    t.image_bytes += s.size;
    t.extents += s.extents;
    t.holds += s.holds;
    t.figures.add(s.figures);
  }
  return t;
}

}  // namespace vexa
