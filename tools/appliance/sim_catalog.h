// vexa-sim's image catalog on disk: what the message service and the image
// store know of the images and LSUs, kept in "image_catalog.dat" beside the
// block store's pools (zn_dir), so that a restart finds the backups whose
// BLOBs the pools kept. Only the local store engine keeps one: the
// in-memory engine loses its BLOBs at exit, and a catalog naming them would
// describe images nothing can read.
//
// What it holds: each image's message-service record (name, texts, flags,
// reservation, complete, retention), its extents, holds, figures and
// data-mover file (named relative to dm_root); each LSU's used bytes and
// label; the next id, so that no new image takes a stored one's.
//
// The file is text, one record a line, each line ending in its own
// checksum; the first line names the format and its version:
//
//   vexa-sim image catalog 1 *CRC
//   next ID *CRC
//   lsu NAME USED LABEL *CRC
//   image ID LSU BASENAME DATE TEXT32 TEXT1024 TEXT16 WORD FLAGS RESERVED
//         COMPLETE WORM_FLAGS WORM_INTERVAL *CRC
//   figures ID F1 ... F17 *CRC            (ImageFigures' order)
//   extent ID OFFSET TAG TAG_OFFSET LENGTH *CRC   (a newer one replaces
//                                                  what it overlaps)
//   clear ID OFFSET LENGTH *CRC           (a hole)
//   size ID EXTENT_SIZE *CRC
//   hold ID TAG COUNT *CRC                (0: no hold)
//   file ID NAME *CRC
//   deleted ID *CRC
//   commit N *CRC                         (ends a batch of N records)
//
// Texts are percent-encoded (a byte outside [A-Za-z0-9._/:+,=@-] as %XX;
// the empty text as "-"); numbers are decimal; CRC is the CRC-32 of the
// line before " *", in eight hexadecimal digits. Records are replayed in
// order; each sets what it names, so a record written twice changes
// nothing, and one naming an image deleted meanwhile is skipped.
//
// Writing: a change is recorded (pending) where it happens and written by
// commit() before the reply that acknowledges it: appended and
// fdatasync'ed, so a backup of many extents costs a record per extent, not
// the whole catalog per extent. Once the appended records outgrow the last
// full write (and at open), the whole catalog is rewritten: a temporary
// file beside it ("image_catalog.dat.tmp"), fsync, rename, fsync of the
// directory. A crash leaves either the old file or the new one; a
// temporary left behind is never read. Each write, appended or whole, is
// one batch ended by its commit record. A power cut during an append may
// leave its batch cut short, a page of zeros inside it, or whole records
// without the commit: none of it was acknowledged. So the file is read up
// to its last commit whose line checks; after it, the lines up to the
// first that fails its checksum are still judged for their form, and
// from there on the rest is dropped (and gone at the rewrite at open). A
// line before that commit that does not parse or check is damage (as is
// any such line of a file holding no commit): open refuses the file,
// naming it and the line.
//
// Records that only ride along (the data mover's byte counts, the name of
// an image's data-mover file when the data mover opens it) do not call for
// a write of their own: they go with the next commit, or at a clean stop
// (commit with `everything`).
//
// Thread safety: the record calls may come from any thread (one mutex, the
// innermost lock: it is taken under the service's and the image store's
// and takes none). commit() is called by one thread at a time (the
// service's, under its lock).
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_CATALOG_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_CATALOG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/appliance/sim_extents.h"
#include "tools/appliance/sim_image_store.h"

namespace vexa {

// The catalog's file name inside zn_dir.
inline constexpr const char* kCatalogFile = "image_catalog.dat";

// An image's message-service record (sim::Image without its opens).
struct CatalogImageRecord {
  uint64_t id = 0;
  std::string lsu, basename, date, text32, text1024, text16;
  uint32_t word = 0, flags = 0;
  uint64_t reserved = 0;
  bool complete = false;
  int64_t worm_flags = 0, worm_interval = 0;
};

// An image as the catalog holds it: the service's record and the image
// store's data.
struct CatalogImage {
  CatalogImageRecord record;
  sim::ExtentMap extents;
  uint64_t extent_size = 0;
  std::map<std::string, uint64_t> holds;  // tag -> count (never 0)
  ImageFigures figures;
  std::string file;  // data-mover file below dm_root; "" until opened
};

struct CatalogLsu {
  uint64_t used = 0;
  std::string label;
};

// Everything the catalog holds.
struct CatalogState {
  uint64_t next_id = 1;  // above every id ever given to an image
  std::map<uint64_t, CatalogImage> images;
  std::map<std::string, CatalogLsu> lsus;
};

// The catalog's text for `state`, and its reading (the format above):
// false with *error "line N: why" for a text that does not parse or check.
// What follows the last commit, from a line that fails its checksum on, is
// skipped. For tests and open().
std::string catalog_text(const CatalogState& state);
bool parse_catalog(const std::string& text, CatalogState* out, std::string* error);

class Catalog {
 public:
  // Reads PATH (zn_dir + "/" + kCatalogFile; a missing file is an empty
  // catalog) and rewrites it whole, so that an unacknowledged tail and any
  // temporary are gone. NULL with *error naming the file (and line) when it
  // is damaged or cannot be read or written.
  static std::unique_ptr<Catalog> open(const std::string& zn_dir, std::string* error);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  const std::string& path() const { return path_; }
  // What open() read (unchanged afterwards).
  const CatalogState& loaded() const { return loaded_; }

  // ---- Records (pending until commit). `ride_along` ones do not make
  // needs_commit() true.
  void image(const CatalogImageRecord& r);
  void deleted(uint64_t id);
  void next_id(uint64_t next);
  void lsu(const std::string& name, uint64_t used, const std::string& label);
  void extent(uint64_t id, uint64_t offset, const sim::Extent& e);
  void clear(uint64_t id, uint64_t offset, uint64_t length);
  void extent_size(uint64_t id, uint64_t size);
  void hold(uint64_t id, const std::string& tag, uint64_t count);
  void figures(uint64_t id, const ImageFigures& f, bool ride_along);
  void file(uint64_t id, const std::string& name, bool ride_along);

  // True when a record that calls for a write is pending.
  bool needs_commit() const;
  // Writes what is pending (with `everything`, ride-along records alone
  // too): appended and synced, or the whole catalog rewritten from
  // `snapshot()` once the appended part outgrew the last full write (or
  // after a failed append). False with *error set; what was pending stays
  // pending, and the next commit rewrites the file whole.
  bool commit(const std::function<CatalogState()>& snapshot, bool everything, std::string* error);

  // Bytes written to the file and its temporaries, and syncs, since open
  // (for tests and the cost figure).
  uint64_t bytes_written() const;
  uint64_t syncs() const;

 private:
  Catalog(std::string path, CatalogState loaded);
  void add(std::string line, bool ride_along);
  bool rewrite(const CatalogState& state, std::string* error);
  bool append(const std::string& text, std::string* error);

  const std::string path_;
  const CatalogState loaded_;
  mutable std::mutex mu_;
  std::string pending_;  // records not yet written (mu_)
  // The data mover's latest figures per image, riding along (mu_).
  std::map<uint64_t, ImageFigures> riding_figures_;
  bool urgent_ = false;         // a pending record calls for a write (mu_)
  int fd_ = -1;                 // the file, open for appending (commit's thread)
  uint64_t base_bytes_ = 0;     // the last full write's size
  uint64_t appended_ = 0;       // bytes appended since
  bool must_rewrite_ = false;   // an append failed part-way
  uint64_t bytes_written_ = 0;  // (mu_)
  uint64_t syncs_ = 0;          // (mu_)
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_CATALOG_H_
