// vexa-sim's image store: what the message service and the data-mover
// service both know of an image, so that either side sees what the other
// did.
//
// The message service names an image by its id and keeps its definition,
// flags and opens (sim_service.h); the store keeps its data: the extents
// the bridge recorded (a newer one replacing what it overlaps), the holds
// per tag, the sums of the figures the extent records carried and the
// bytes the data mover moved, and the name of its data-mover file.
//
// The data mover knows a file by its name, "SERVER_HOST/LSU/BASENAME_DATE.img"
// below its root: a name whose last two components are an image's LSU and
// "BASENAME_DATE.img" stands for that image (the first such name opened is
// its file). An image with extents is kept as extents: its size is where
// they end and a data-mover read of it is served from the block store's
// engine in this process (the BLOBs' bytes, holes as zeros); any other
// image's size is its file's. Deleting an image removes its file.
//
// Thread safety: every operation may be called from any thread (one mutex;
// reads from the engine run outside it).
#ifndef KORVANE_TOOLS_APPLIANCE_SIM_IMAGE_STORE_H_
#define KORVANE_TOOLS_APPLIANCE_SIM_IMAGE_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/appliance/sim_extents.h"

namespace vexa {

class Catalog;
struct CatalogState;
class SimBlobReader;
class SimEngine;

// The sums of one image (or of all): the extent records' figures, as
// OST_MIVO_SET_EXTENT (first five), _V2 (three more) and _V3 (six more)
// carry them, and the data mover's bytes.
struct ImageFigures {
  uint64_t extent_records = 0;  // extent records received
  uint64_t virtual_tx = 0, virtual_rx = 0, actual_tx = 0, actual_rx = 0, mivo_time_ms = 0;
  uint64_t bytes_input = 0, unique_precompressed = 0, unique_compressed = 0;
  uint64_t ingest_data_bytes = 0, ingest_unique_bytes = 0, ingest_synth_bytes = 0;
  uint64_t data_extents = 0, synth_extents = 0, close_latency_ms = 0;
  uint64_t dm_bytes_written = 0, dm_bytes_read = 0;

  void add(const ImageFigures& o);
  // " key=value" for each field, in the order above.
  std::string text() const;
};

// One image as the control port shows it.
struct ImageSummary {
  uint64_t size = 0;     // from its extents, or else its data-mover file
  uint64_t extents = 0;  // extents held
  uint64_t holds = 0;    // holds over every tag
  bool kept_as_extents = false;
  ImageFigures figures;
};

class ImageStore {
 public:
  // `dm_root`: the data mover's directory ("" without one).
  explicit ImageStore(std::string dm_root = "");
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // The engine data-mover reads of images kept as extents come from (NULL:
  // none; such reads fail). It must outlive the store's use.
  void set_engine(SimEngine* engine);

  // The image catalog on disk (sim_catalog.h): the images it read become
  // this store's (extents, holds, figures, files), and every change from
  // now on is recorded in it (the data mover's byte counts and file names
  // ride along). Before the services use the store; attaching the same
  // catalog again changes nothing.
  void attach_catalog(std::shared_ptr<Catalog> catalog);
  // The store's side of each image `state` names, for a full write.
  void fill_catalog(CatalogState* state) const;

  // ---- The message service.
  void add(uint64_t id, const std::string& lsu, const std::string& basename,
           const std::string& date);
  // Forgets the image and removes its data-mover file.
  void remove(uint64_t id);
  // Records an extent (REQUIRES: length > 0, no wrap) and adds `figures`.
  // False for an unknown image.
  bool set_extent(uint64_t id, uint64_t offset, sim::Extent e, const ImageFigures& figures);
  // What the image holds at `offset` (sim_extents.h's extent_at over where
  // its extents end). False for an unknown image.
  bool extent_at(uint64_t id, uint64_t offset, sim::Extent* out) const;
  // [source_offset, +length) of `source` becomes [target_offset, +length) of
  // `target`, holes too (REQUIRES: no wrap): the extents of a source kept as
  // extents, else the bytes of its data-mover file, written into the
  // target's file (not counted as data-mover bytes). False for an unknown
  // image or a file that cannot be read or written.
  bool include(uint64_t source, uint64_t source_offset, uint64_t target, uint64_t target_offset,
               uint64_t length);
  // Optimised duplication: [source_offset, +length) of `source`, cut at its
  // size, becomes [target_offset, ...) of `target`. An image kept as
  // extents gives its extent records (each copied piece holds its tag again
  // for the target); any other its data-mover file's bytes, written into
  // the target's file (named beside the source's when the target has none
  // yet). Not counted as data-mover bytes. *copied is the bytes copied.
  // False for an unknown image or a file that cannot be read or written
  // (*copied then counts what was written).
  bool copy(uint64_t source, uint64_t source_offset, uint64_t target, uint64_t target_offset,
            uint64_t length, uint64_t* copied);
  // False for an unknown image.
  bool hold(uint64_t id, const std::string& tag);
  // 0, or 1 for an unknown image, 2 for a tag without a hold.
  int drop(uint64_t id, const std::string& tag);
  // The image's size (0 for an unknown image).
  uint64_t size(uint64_t id) const;

  // ---- The data mover.
  // The image a file name stands for (0: none); the first name opened is
  // the image's file.
  uint64_t image_of_file(const std::string& name);
  // True, with the size, when the image is kept as extents.
  bool extent_size(uint64_t id, uint64_t* size) const;
  // Bytes [offset, offset + length) of an image kept as extents, cut at its
  // end: the engine's bytes for extents, zeros for holes. *got is the count
  // placed. False when the image is not kept as extents or a BLOB cannot be
  // read. With a `reader` (from open_reader) the BLOBs are read through it,
  // which may keep what one read opened for the next; NULL reads each
  // range on its own.
  bool read(uint64_t id, uint64_t offset, uint64_t length, unsigned char* out, uint64_t* got,
            SimBlobReader* reader = nullptr) const;
  // A reader of the engine's BLOBs for one data-mover file (sim_engine.h):
  // NULL without an engine. It must go before the engine does.
  std::unique_ptr<SimBlobReader> open_reader() const;
  void count_dm(uint64_t id, uint64_t written, uint64_t read);

  // ---- The control port.
  bool summary(const std::string& lsu, const std::string& basename, const std::string& date,
               ImageSummary* out) const;
  struct Totals {
    uint64_t images = 0;
    uint64_t image_bytes = 0;  // the images' sizes together
    uint64_t extents = 0;
    uint64_t holds = 0;
    ImageFigures figures;
  };
  Totals totals() const;

 private:
  struct Data {
    std::string lsu, basename, date;
    sim::ExtentMap extents;
    uint64_t extent_size = 0;  // where extents and includes end
    std::map<std::string, uint64_t> holds;
    ImageFigures figures;
    std::string file;  // its data-mover file's name; "" until opened
  };
  // Holds mu_.
  uint64_t size_of(const Data& d) const;
  bool include_file_bytes(const Data& s, uint64_t source_offset, Data* d, uint64_t target_offset,
                          uint64_t length) const;
  static ImageSummary summary_of(const Data& d, uint64_t size);

  const std::string dm_root_;
  SimEngine* engine_ = nullptr;
  std::shared_ptr<Catalog> catalog_;  // NULL: nothing kept on disk
  mutable std::mutex mu_;
  std::map<uint64_t, Data> images_;
};

}  // namespace vexa

#endif  // KORVANE_TOOLS_APPLIANCE_SIM_IMAGE_STORE_H_
