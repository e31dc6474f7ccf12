// What korvane-host's image commands share: the image entries of the table
// the plug-in filled, image definitions in the layout of its version, and
// the calls every command makes the same way (create, open, delete, the
// size, the walk of an LSU's image list, the newest date of a basename).
//
// Every call's result is printed as "CALL = RC (TEXT)" (host_report.h),
// followed by the plug-in's reason lines.
#ifndef KORVANE_TOOLS_HOST_HOST_IMAGES_H_
#define KORVANE_TOOLS_HOST_HOST_IMAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "stspi.h"

namespace korvane_host {

struct Command;

// The image entries of the table the plug-in filled, at its interface
// version: version 9 passes image definitions and information in the
// version-9 layout, 10 to 12 in the version-10 layout.
struct Entries {
  sts_uint64_t version = 0;
  stspi_op_t create_image = nullptr;
  stspi_op_t open_image = nullptr;
  stspi_op_t delete_image = nullptr;
  stspi_op_t write_image = nullptr;
  stspi_op_t read_image = nullptr;
  stspi_op_t close_image = nullptr;
  stspi_op_t get_image_prop = nullptr;
  stspi_op_t get_image_prop_byname = nullptr;
  stspi_op_t open_image_list = nullptr;
  stspi_op_t list_image = nullptr;
  stspi_op_t close_image_list = nullptr;
  stspi_op_t include_in_image = nullptr;  // NULL at version 9 (synth refuses)
  stspi_op_t copy_extent = nullptr;
};

// Fills `e` from the record; false with *missing naming the first entry the
// table leaves empty (or the version when it is not 9..12).
bool image_entries(const stspi_api_t& api, Entries* e, std::string* missing);

constexpr int kModeRead = 1;  // STS_O_READ
constexpr int kNoMoreEntries = 2060013;
constexpr int kFileNotFound = 2060018;
constexpr int kAlreadyExists = 2060006;

// The host's reference to an LSU: the server handle and the name; the
// appliance judges the name at the first call that carries it. REQUIRES:
// the name fits (checked with the arguments).
stsp_lsu_t lsu_record(stsp_server* sh, const std::string& name);

// The entries, each in the layout of e.version.
int create_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                       const std::string& date, stsp_image** ih);
int open_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                     const std::string& date, int mode, stsp_image** ih);
int delete_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                       const std::string& date);
// The image's size from its properties.
int image_size_of(const Entries& e, stsp_image* ih, uint64_t* size);

// What the appliance says of a named image without opening it: its size,
// and whether its backup finished (the complete bit of the record's
// flags). An image whose backup is still writing, or whose host stopped
// before the close, is not complete and cannot be restored.
struct ImageState {
  uint64_t size = 0;
  bool complete = false;
};
constexpr uint64_t kImageComplete = 0x4;  // imo_flags: the backup finished
int image_state_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                      const std::string& date, ImageState* state);
using CloseImage = int (*)(stsp_image*, sts_uint32_t);
inline CloseImage close_entry(const Entries& e) {
  return reinterpret_cast<CloseImage>(e.close_image);
}

struct Listed {
  std::string basename, date;
};
// Walks c.lsu's image list into *images. Prints the open's result always,
// the other calls' when they fail or `verbose`.
// Returns the first failing code, or 0.
int list_images(const Entries& e, const stsp_lsu_t& lsu, const Command& c, bool verbose,
                std::vector<Listed>* images);
// The date of the newest image of c.image (c.date when given). Returns the
// exit status of a failure, or 0 with *date set.
int pick_image_date(const Entries& e, const stsp_lsu_t& lsu, const Command& c, std::string* date);

// "ENTRY(lsu "L", image "I", date "D"EXTRA)" for c.lsu and c.image.
std::string image_call(const char* entry, const Command& c, const std::string& date,
                       const char* extra = "");
// After "no such entry": which of c.lsu (`lsu_only`) or the image it was.
void explain_missing(int rc, bool lsu_only, const Command& c, const std::string& date);
std::string quoted(const std::string& s);
// The date a new image gets without --date: now, in epoch seconds.
std::string date_now();
// Seconds on the monotonic clock, for the figures.
double monotonic_seconds();

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_IMAGES_H_
