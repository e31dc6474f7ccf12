// korvane-host's image commands: backup, restore, list and delete, made of
// the entry-table calls a backup host makes, on a storage server the
// program has opened.
//
// Every call's result is printed as "CALL = RC (TEXT)" (host_report.h),
// followed by the plug-in's reason lines. A command returns the program's
// exit status: 0 when everything succeeded, 1 otherwise.
#ifndef KORVANE_TOOLS_HOST_HOST_COMMANDS_H_
#define KORVANE_TOOLS_HOST_HOST_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "stspi.h"

namespace korvane_host {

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
  stspi_op_t open_image_list = nullptr;
  stspi_op_t list_image = nullptr;
  stspi_op_t close_image_list = nullptr;
  stspi_op_t include_in_image = nullptr;  // NULL at version 9 (synth refuses)
  stspi_op_t copy_extent = nullptr;
};

// Fills `e` from the record; false with *missing naming the first entry the
// table leaves empty (or the version when it is not 9..12).
bool image_entries(const stspi_api_t& api, Entries* e, std::string* missing);

// What a command works on. Names are checked to fit the host's records
// before the plug-in is loaded (korvane_host.cpp).
struct Command {
  std::string name;            // "backup", "restore", "list", "delete" or "copy"
  std::string lsu;             // LSU name
  std::string image;           // image basename (not for list)
  std::string date;            // image date; "" for a backup: now, in epoch seconds;
                               // "" for restore and delete: the newest of the basename
  uint64_t io_size = 1 << 20;  // bytes per write or read call
  // backup: the input (open), its name as shown, its size (0: unknown).
  int input_fd = -1;
  std::string input_name;
  uint64_t input_size = 0;
  // restore: the output (open), its name as shown.
  int output_fd = -1;
  std::string output_name;
  // copy: the target's LSU and basename (the target keeps the date).
  std::string to_lsu;
  std::string to_image;
  // backup or copy with --sim-control: the simulator's control port.
  bool control = false;
  std::string control_host;
  uint16_t control_port = 0;
  // synth: the sources, NAME[@DATE][:OFFSET:LENGTH] each (parse_synth_source).
  std::vector<std::string> from;
};

// Runs `c` on the open server `sh`. Returns the exit status.
int run_command(const Entries& e, stsp_server* sh, const Command& c);

// server-info (host_server_info.cpp): prints the server's properties,
// asked through the open handle `sh`, or, with `sh` NULL, by the name
// `server` in `session` without any open. Returns the exit status.
int server_info(const stspi_api_t& api, stsp_server* sh, const sts_session_t* session,
                const std::string& server);
// lsus (host_lsus.cpp): walks the server's LSU list and prints each LSU
// with its properties (server, capacity, used bytes and share, label),
// its retention properties where the table offers them (version 12) and
// its replication partners (versions 11 and 12). Returns the exit status.
int run_lsus(const stspi_api_t& api, stsp_server* sh);
// ---- synth (host_synth.cpp): a new image of ranges of earlier ones.
struct SynthSource {
  std::string basename;
  std::string date;  // "": the newest image of basename
  bool has_range = false;
  uint64_t offset = 0;
  uint64_t length = 0;  // without a range: the whole image
};
// Parses NAME[@DATE][:OFFSET:LENGTH] (OFFSET and LENGTH in digits, LENGTH
// at least 1). False with *why set (the words after "--from ").
bool parse_synth_source(const std::string& text, SynthSource* out, std::string* why);
// Opens every source for reading (a missing one stops before anything is
// created), creates c.image, includes each range after the previous one in
// --io-size calls, closes the target complete when all went well and the
// sources; prints bytes and seconds, and with --sim-control what the
// simulator received for the target.
int synth(const Entries& e, const stsp_lsu_t& lsu, const Command& c);
// What the commands in files of their own share with the four above.
int pick_image_date(const Entries& e, const stsp_lsu_t& lsu, const Command& c, std::string* date);
int open_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                     const std::string& date, int mode, stsp_image** ih);
int create_image_named(const Entries& e, const stsp_lsu_t& lsu, const std::string& basename,
                       const std::string& date, stsp_image** ih);
int image_size_of(const Entries& e, stsp_image* ih, uint64_t* size);
double monotonic_seconds();
// copy: the source (c.lsu, c.image, its date) opened for reading, the
// target (c.to_lsu, c.to_image, the same date) created, copy extents of
// c.io_size bytes, both closed; bytes and seconds, and with c.control the
// image data the appliance received for the target and the message bytes.
int copy_command(const Entries& e, stsp_server* sh, const Command& c);

}  // namespace korvane_host

#endif  // KORVANE_TOOLS_HOST_HOST_COMMANDS_H_
