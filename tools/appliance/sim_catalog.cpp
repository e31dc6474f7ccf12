// vexa-sim's image catalog on disk. See sim_catalog.h.
#include "tools/appliance/sim_catalog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vexa {

namespace {

constexpr const char* kHeader = "vexa-sim image catalog 1";
// Appended records may grow to this before the first rewrite, however small
// the catalog: a rewrite per few records would cost more than it saves.
constexpr uint64_t kMinAppendBeforeRewrite = 64 * 1024;

uint32_t crc32_of(const char* p, size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++)
    c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool plain_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         strchr("._/:+,=@-", c) != nullptr;
}

std::string encode(const std::string& s) {
  if (s.empty()) return "-";
  if (s == "-") return "%2D";
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (plain_byte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool decode(const std::string& s, std::string* out) {
  out->clear();
  if (s.empty()) return false;
  if (s == "-") return true;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      if (!plain_byte(static_cast<unsigned char>(s[i]))) return false;
      out->push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool parse_u64(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_i64(const std::string& s, int64_t* out) {
  const bool negative = !s.empty() && s[0] == '-';
  uint64_t v = 0;
  if (!parse_u64(negative ? s.substr(1) : s, &v)) return false;
  if (negative ? v > static_cast<uint64_t>(INT64_MAX) + 1 : v > static_cast<uint64_t>(INT64_MAX))
    return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool parse_u32(const std::string& s, uint32_t* out) {
  uint64_t v = 0;
  if (!parse_u64(s, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// One record: its words, then its checksum.
class Line {
 public:
  explicit Line(const char* keyword) : text_(keyword) {}
  Line& num(uint64_t v) {
    text_ += " " + std::to_string(v);
    return *this;
  }
  Line& snum(int64_t v) {
    text_ += " " + std::to_string(v);
    return *this;
  }
  Line& str(const std::string& s) {
    text_ += " " + encode(s);
    return *this;
  }
  std::string done() const {
    char crc[16];
    snprintf(crc, sizeof(crc), " *%08x\n", crc32_of(text_.data(), text_.size()));
    return text_ + crc;
  }

 private:
  std::string text_;
};

std::vector<uint64_t> figure_values(const ImageFigures& f) {
  return {f.extent_records,    f.virtual_tx,        f.virtual_rx,          f.actual_tx,
          f.actual_rx,         f.mivo_time_ms,      f.bytes_input,         f.unique_precompressed,
          f.unique_compressed, f.ingest_data_bytes, f.ingest_unique_bytes, f.ingest_synth_bytes,
          f.data_extents,      f.synth_extents,     f.close_latency_ms,    f.dm_bytes_written,
          f.dm_bytes_read};
}

// A field added to ImageFigures must be added to both lists here.
static_assert(sizeof(ImageFigures) == 17 * sizeof(uint64_t), "ImageFigures changed");

void set_figures(ImageFigures* f, const std::vector<uint64_t>& v) {
  uint64_t* const fields[] = {&f->extent_records,      &f->virtual_tx,
                              &f->virtual_rx,          &f->actual_tx,
                              &f->actual_rx,           &f->mivo_time_ms,
                              &f->bytes_input,         &f->unique_precompressed,
                              &f->unique_compressed,   &f->ingest_data_bytes,
                              &f->ingest_unique_bytes, &f->ingest_synth_bytes,
                              &f->data_extents,        &f->synth_extents,
                              &f->close_latency_ms,    &f->dm_bytes_written,
                              &f->dm_bytes_read};
  for (size_t i = 0; i < 17; i++) *fields[i] = v[i];
}

std::string image_line(const CatalogImageRecord& r) {
  return Line("image")
      .num(r.id)
      .str(r.lsu)
      .str(r.basename)
      .str(r.date)
      .str(r.text32)
      .str(r.text1024)
      .str(r.text16)
      .num(r.word)
      .num(r.flags)
      .num(r.reserved)
      .num(r.complete ? 1 : 0)
      .snum(r.worm_flags)
      .snum(r.worm_interval)
      .done();
}

std::string figures_line(uint64_t id, const ImageFigures& f) {
  Line l("figures");
  l.num(id);
  for (uint64_t v : figure_values(f)) l.num(v);
  return l.done();
}

std::string extent_line(uint64_t id, uint64_t offset, const sim::Extent& e) {
  return Line("extent").num(id).num(offset).str(e.tag).num(e.tag_offset).num(e.length).done();
}

std::string hold_line(uint64_t id, const std::string& tag, uint64_t count) {
  return Line("hold").num(id).str(tag).num(count).done();
}

std::string lsu_line(const std::string& name, const CatalogLsu& l) {
  return Line("lsu").str(name).num(l.used).str(l.label).done();
}

// Applies one record's words to `st`; false with *why set.
bool apply(const std::vector<std::string>& w, CatalogState* st, std::string* why) {
  const std::string& k = w[0];
  auto count_is = [&](size_t n) {
    if (w.size() == n) return true;
    *why = "\"" + k + "\" with " + std::to_string(w.size() - 1) + " values (" +
           std::to_string(n - 1) + " expected)";
    return false;
  };
  auto num = [&](size_t i, uint64_t* v) {
    if (parse_u64(w[i], v)) return true;
    *why = "\"" + w[i] + "\" is not a number";
    return false;
  };
  auto text = [&](size_t i, std::string* v) {
    if (decode(w[i], v)) return true;
    *why = "\"" + w[i] + "\" is not an encoded text";
    return false;
  };
  uint64_t id = 0;
  if (k == "next") {
    if (!count_is(2) || !num(1, &id)) return false;
    st->next_id = std::max(st->next_id, id);
    return true;
  }
  if (k == "lsu") {
    std::string name;
    CatalogLsu l;
    if (!count_is(4) || !text(1, &name) || !num(2, &l.used) || !text(3, &l.label)) return false;
    st->lsus[name] = l;
    return true;
  }
  if (k == "image") {
    CatalogImageRecord r;
    uint64_t complete = 0;
    if (!count_is(14) || !num(1, &r.id) || !text(2, &r.lsu) || !text(3, &r.basename) ||
        !text(4, &r.date) || !text(5, &r.text32) || !text(6, &r.text1024) || !text(7, &r.text16) ||
        !num(10, &r.reserved) || !num(11, &complete)) {
      return false;
    }
    if (!parse_u32(w[8], &r.word) || !parse_u32(w[9], &r.flags) || complete > 1 ||
        !parse_i64(w[12], &r.worm_flags) || !parse_i64(w[13], &r.worm_interval) || r.id == 0 ||
        r.id == UINT64_MAX) {
      *why = "a value of the image is out of range";
      return false;
    }
    r.complete = complete != 0;
    st->images[r.id].record = r;
    st->next_id = std::max(st->next_id, r.id + 1);
    return true;
  }
  if (w.size() < 2) {
    *why = "unknown record \"" + k + "\"";
    return false;
  }
  if (!num(1, &id)) return false;
  auto it = st->images.find(id);
  // A record of an image deleted meanwhile (written again after a rewrite
  // that no longer held it) changes nothing; its form is still checked.
  CatalogImage scratch;
  CatalogImage& im = it != st->images.end() ? it->second : scratch;
  if (k == "deleted") {
    if (!count_is(2)) return false;
    if (it != st->images.end()) st->images.erase(it);
    return true;
  }
  if (k == "figures") {
    if (!count_is(19)) return false;
    std::vector<uint64_t> v(17);
    for (size_t i = 0; i < 17; i++) {
      if (!num(i + 2, &v[i])) return false;
    }
    set_figures(&im.figures, v);
    return true;
  }
  if (k == "extent") {
    uint64_t offset = 0;
    sim::Extent e;
    if (!count_is(6) || !num(2, &offset) || !text(3, &e.tag) || !num(4, &e.tag_offset) ||
        !num(5, &e.length)) {
      return false;
    }
    if (e.length == 0 || offset + e.length < offset || e.tag.empty()) {
      *why = "an empty or wrapping extent";
      return false;
    }
    sim::put_extent(&im.extents, offset, std::move(e));
    return true;
  }
  if (k == "clear") {
    uint64_t offset = 0, length = 0;
    if (!count_is(4) || !num(2, &offset) || !num(3, &length)) return false;
    if (offset + length < offset) {
      *why = "a wrapping range";
      return false;
    }
    sim::clear_range(&im.extents, offset, length);
    return true;
  }
  if (k == "size") {
    return count_is(3) && num(2, &im.extent_size);
  }
  if (k == "hold") {
    std::string tag;
    uint64_t n = 0;
    if (!count_is(4) || !text(2, &tag) || !num(3, &n)) return false;
    if (n == 0) {
      im.holds.erase(tag);
    } else {
      im.holds[tag] = n;
    }
    return true;
  }
  if (k == "file") {
    return count_is(3) && text(2, &im.file);
  }
  *why = "unknown record \"" + k + "\"";
  return false;
}

// Writes all of `text` to `fd`; false with errno set.
bool write_all(int fd, const std::string& text) {
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = write(fd, text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    put += static_cast<size_t>(n);
  }
  return true;
}

// The record that ends a batch: the count of the records before it that
// the batch holds (every line of `batch`, which ends in a newline; less the
// first line of a whole catalog, its header).
std::string commit_line(const std::string& batch) {
  uint64_t records = static_cast<uint64_t>(std::count(batch.begin(), batch.end(), '\n'));
  if (batch.compare(0, strlen(kHeader), kHeader) == 0) records--;
  return Line("commit").num(records).done();
}

// Checks one line's checksum: the position of its " *" in *star, or false
// with *why set.
bool check_line(const std::string& line, size_t* star, std::string* why) {
  *star = line.rfind(" *");
  if (*star == std::string::npos || line.size() - *star != 10) {
    *why = "no checksum";
    return false;
  }
  uint32_t crc = 0;
  for (size_t i = *star + 2; i < line.size(); i++) {
    const int d = hex_digit(line[i]);
    if (d < 0 || (line[i] >= 'A' && line[i] <= 'F')) {
      *why = "no checksum";
      return false;
    }
    crc = crc * 16 + static_cast<uint32_t>(d);
  }
  if (crc != crc32_of(line.data(), *star)) {
    *why = "checksum mismatch";
    return false;
  }
  return true;
}

std::vector<std::string> words_of(const std::string& body) {
  std::vector<std::string> words;
  size_t w = 0;
  while (w <= body.size()) {
    const size_t sp = body.find(' ', w);
    words.push_back(body.substr(w, sp == std::string::npos ? std::string::npos : sp - w));
    if (sp == std::string::npos) break;
    w = sp + 1;
  }
  return words;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string catalog_text(const CatalogState& state) {
  std::string out = Line(kHeader).done();
  out += Line("next").num(state.next_id).done();
  for (const auto& [name, l] : state.lsus) out += lsu_line(name, l);
  for (const auto& [id, im] : state.images) {
    CatalogImageRecord r = im.record;
    r.id = id;
    out += image_line(r);
    out += figures_line(id, im.figures);
    for (const auto& [offset, e] : im.extents) out += extent_line(id, offset, e);
    out += Line("size").num(id).num(im.extent_size).done();
    for (const auto& [tag, n] : im.holds) out += hold_line(id, tag, n);
    if (!im.file.empty()) out += Line("file").num(id).str(im.file).done();
  }
  return out + commit_line(out);
}

bool parse_catalog(const std::string& text, CatalogState* out, std::string* error) {
  // First the checksums, to find the last commit whose line is whole: what
  // follows it is a batch whose reply never left (a power cut may leave it
  // as zeros where a page was allocated but not written, then a part of
  // the batch), and is dropped. A bad line before that commit is damage.
  struct Whole {
    size_t at, star;
    std::string why;  // "" when its checksum holds
  };
  std::vector<Whole> lines;
  size_t last_commit = 0;  // its index + 1; 0: no commit
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // an append a crash cut short
    Whole l{at, 0, ""};
    const std::string line = text.substr(at, end - at);
    if (check_line(line, &l.star, &l.why) && !lines.empty() && line.compare(0, 7, "commit ") == 0) {
      last_commit = lines.size() + 1;
    }
    lines.push_back(std::move(l));
    at = end + 1;
  }
  if (lines.empty()) {
    if (text.empty()) {
      *out = CatalogState();
      return true;
    }
    // Not even the first line is whole: nothing of this file was ever a
    // catalog (a rewrite is complete before it is renamed into place).
    *error = "line 1: not an image catalog of this version";
    return false;
  }
  auto refuse = [&](size_t index, const std::string& why) {
    *error = "line " + std::to_string(index + 1) + ": " + why;
    return false;
  };
  auto body_of = [&](size_t i) { return text.substr(lines[i].at, lines[i].star); };
  if (!lines[0].why.empty() || body_of(0) != kHeader)
    return refuse(0, "not an image catalog of this version");
  // A file without any commit is all one batch: any bad line is damage.
  const size_t kept = last_commit != 0 ? last_commit : lines.size();
  CatalogState st;
  uint64_t records = 0;  // since the last commit
  for (size_t i = 1; i < kept; i++) {
    if (!lines[i].why.empty()) return refuse(i, lines[i].why);
    const std::vector<std::string> words = words_of(body_of(i));
    std::string why;
    if (words[0] == "commit") {
      uint64_t n = 0;
      if (words.size() != 2 || !parse_u64(words[1], &n)) return refuse(i, "a bad commit");
      if (n != records) {
        return refuse(
            i, "a commit of " + std::to_string(n) + " records after " + std::to_string(records));
      }
      records = 0;
      continue;
    }
    if (!apply(words, &st, &why)) return refuse(i, why);
    records++;
  }
  // The batch after the last commit: its whole lines are still judged for
  // their form (no crash makes a line of the right checksum and the wrong
  // form), on a scratch state; from its first bad line on, nothing is.
  CatalogState scratch;
  for (size_t i = kept; i < lines.size() && lines[i].why.empty(); i++) {
    std::string why;
    if (!apply(words_of(body_of(i)), &scratch, &why)) return refuse(i, why);
  }
  *out = std::move(st);
  return true;
}

std::unique_ptr<Catalog> Catalog::open(const std::string& zn_dir, std::string* error) {
  const std::string path = zn_dir + "/" + kCatalogFile;
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  if (fd >= 0) {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = path + ": " + strerror(errno);
        close(fd);
        return nullptr;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  CatalogState state;
  std::string why;
  if (!parse_catalog(text, &state, &why)) {
    *error = path + ": " + why;
    return nullptr;
  }
  std::unique_ptr<Catalog> c(new Catalog(path, state));
  if (!c->rewrite(state, &why)) {
    *error = why;
    return nullptr;
  }
  return c;
}

Catalog::Catalog(std::string path, CatalogState loaded)
    : path_(std::move(path)), loaded_(std::move(loaded)) {}

Catalog::~Catalog() {
  if (fd_ >= 0) close(fd_);
}

void Catalog::add(std::string line, bool ride_along) {
  std::lock_guard<std::mutex> g(mu_);
  pending_ += line;
  if (!ride_along) urgent_ = true;
}

void Catalog::image(const CatalogImageRecord& r) { add(image_line(r), false); }
void Catalog::deleted(uint64_t id) { add(Line("deleted").num(id).done(), false); }
void Catalog::next_id(uint64_t next) { add(Line("next").num(next).done(), false); }
void Catalog::lsu(const std::string& name, uint64_t used, const std::string& label) {
  add(lsu_line(name, CatalogLsu{used, label}), false);
}
void Catalog::extent(uint64_t id, uint64_t offset, const sim::Extent& e) {
  add(extent_line(id, offset, e), false);
}
void Catalog::clear(uint64_t id, uint64_t offset, uint64_t length) {
  add(Line("clear").num(id).num(offset).num(length).done(), false);
}
void Catalog::extent_size(uint64_t id, uint64_t size) {
  add(Line("size").num(id).num(size).done(), false);
}
void Catalog::hold(uint64_t id, const std::string& tag, uint64_t count) {
  add(hold_line(id, tag, count), false);
}
void Catalog::figures(uint64_t id, const ImageFigures& f, bool ride_along) {
  std::lock_guard<std::mutex> g(mu_);
  if (ride_along) {
    // The data mover counts every block it moves: only the last figures of
    // each image are worth writing.
    riding_figures_[id] = f;
    return;
  }
  riding_figures_.erase(id);  // these are newer
  pending_ += figures_line(id, f);
  urgent_ = true;
}
void Catalog::file(uint64_t id, const std::string& name, bool ride_along) {
  add(Line("file").num(id).str(name).done(), ride_along);
}

bool Catalog::needs_commit() const {
  std::lock_guard<std::mutex> g(mu_);
  return urgent_;
}

bool Catalog::commit(const std::function<CatalogState()>& snapshot, bool everything,
                     std::string* error) {
  std::string taken;
  {
    std::lock_guard<std::mutex> g(mu_);
    if ((pending_.empty() && riding_figures_.empty()) || (!urgent_ && !everything)) return true;
    taken.swap(pending_);
    for (const auto& [id, f] : riding_figures_) taken += figures_line(id, f);
    riding_figures_.clear();
    urgent_ = false;
  }
  bool ok;
  if (must_rewrite_ || appended_ + taken.size() > std::max(base_bytes_, kMinAppendBeforeRewrite)) {
    // The snapshot holds every record taken (and perhaps later ones, which
    // are written again with the next commit: each record sets what it
    // names, so that changes nothing).
    ok = rewrite(snapshot(), error);
  } else {
    // The batch ends with its commit: a power cut during this append
    // leaves the records before it as they were.
    ok = append(taken + commit_line(taken), error);
  }
  if (!ok) {
    std::lock_guard<std::mutex> g(mu_);
    pending_ = taken + pending_;
    urgent_ = true;
    must_rewrite_ = true;  // a part of the records may be in the file
  }
  return ok;
}

bool Catalog::rewrite(const CatalogState& state, std::string* error) {
  const std::string text = catalog_text(state);
  const std::string tmp = path_ + ".tmp";
  auto fail = [&](const std::string& what, int fd) {
    const int e = errno;
    if (fd >= 0) close(fd);
    *error = what + ": " + strerror(e);
    return false;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tmp, -1);
  if (!write_all(fd, text) || fsync(fd) != 0) return fail(tmp, fd);
  if (close(fd) != 0) return fail(tmp, -1);
  if (rename(tmp.c_str(), path_.c_str()) != 0) return fail(path_, -1);
  const std::string dir = dir_of(path_);
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) return fail(dir, fd);
  close(fd);
  fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(path_, -1);
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  base_bytes_ = text.size();
  appended_ = 0;
  must_rewrite_ = false;
  std::lock_guard<std::mutex> g(mu_);
  bytes_written_ += text.size();
  syncs_ += 2;
  return true;
}

bool Catalog::append(const std::string& text, std::string* error) {
  if (!write_all(fd_, text) || fdatasync(fd_) != 0) {
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  appended_ += text.size();
  std::lock_guard<std::mutex> g(mu_);
  bytes_written_ += text.size();
  syncs_++;
  return true;
}

uint64_t Catalog::bytes_written() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_written_;
}

uint64_t Catalog::syncs() const {
  std::lock_guard<std::mutex> g(mu_);
  return syncs_;
}

}  // namespace vexa
