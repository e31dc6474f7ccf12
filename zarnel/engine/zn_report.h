// The report object (object kind "report"): a store's figures as one
// record, filled by the engine's maintenance port (a local store) or read
// from a block-store server by the Report transaction, and read by both.
//
// Content: 122 report fields, the settings as a settings array, the 594
// statistics, the 42 persistent states, the store's root directory and
// five packed datetimes (report time, store creation, last structure
// upgrade, store opened, server start; 0 for none). A new report holds
// zeros, an empty root directory and an empty settings array.
//
// Errors: misuse asserts: a NULL or damaged report ("Report is NULL.",
// "Report Mag1.", "Report Mag2."), a field index above 121 ("Unknown report
// field."), a setting id above 195 ("Unknown setting."), a statistic or
// state id out of range ("Unknown statistic.").
//
// Ownership: create returns a report the caller destroys; the settings
// array and root text belong to the report. Thread safety: one thread at a
// time.
#ifndef ZARNEL_ENGINE_ZN_REPORT_H
#define ZARNEL_ENGINE_ZN_REPORT_H

#include <string>

#include "halvex/foundation/hx_types.h"
#include "zarnel/base/zn_kinds.h"

struct zn_settings_array;

inline constexpr u32 ZN_REPORT_MAG1 = ZN_KIND_REPORT;  // 0xD8C72F2D
inline constexpr u32 ZN_REPORT_MAG2 = 0xB39013B2;

inline constexpr u32 ZN_REPORT_FIELD_COUNT = 122;
inline constexpr u32 ZN_REPORT_STATISTIC_COUNT = 594;  // base/zn_statistics.h
inline constexpr u32 ZN_REPORT_STATE_COUNT = 42;       // pool/zn_states.h

// Report kinds (the library's numbers).
enum : u32 {
  ZN_REPORT_KIND_FULL = 0,
  ZN_REPORT_KIND_SUMMARY = 1,
  ZN_REPORT_KIND_QUICK = 2,
  ZN_REPORT_KIND_BLOBS = 5,  // never generated: "Unknown report type."
  ZN_REPORT_KIND_INDEX = 6,
  ZN_REPORT_KIND_SETTINGS = 7,
  ZN_REPORT_KIND_STATS = 8,
};

// The five times, by index into zn_report::times.
enum : u32 {
  ZN_REPORT_TIME_REPORT = 0,
  ZN_REPORT_TIME_CREATED = 1,
  ZN_REPORT_TIME_UPGRADED = 2,
  ZN_REPORT_TIME_OPENED = 3,
  ZN_REPORT_TIME_SERVER_START = 4,
};

struct zn_report {
  u32 mag1;
  u64 fields[ZN_REPORT_FIELD_COUNT];
  zn_settings_array* settings;  // owned
  u64 statistics[ZN_REPORT_STATISTIC_COUNT];
  u64 states[ZN_REPORT_STATE_COUNT];
  std::string root_directory;
  u32 times[5];
  u32 mag2;
};

zn_report* zn_report_create();
// NULL is ignored.
void zn_report_destroy(zn_report* report);
bool zn_report_check(const zn_report* report);

u64 zn_report_get_field(const zn_report* report, u32 index);
i64 zn_report_get_setting_integer(const zn_report* report, u32 id);
// "" when the array does not hold the setting.
const char* zn_report_get_setting_string(const zn_report* report, u32 id);
u64 zn_report_get_statistic(const zn_report* report, u32 id);
u64 zn_report_get_state(const zn_report* report, u32 id);

// The kind's display name ("Full", "Summary", "Quick", "BLOBs", "Index",
// "Settings", "Stats"), NULL for another number.
const char* zn_report_kind_name(u32 kind);
// The kind's name on the wire ("Full", "Sum", "Quick", "IndexTree",
// "Settings", "Stats"), NULL for a kind without one (BLOBs, unknown).
const char* zn_report_kind_wire_name(u32 kind);

// Distributions (ids 27, blocklets, and 38, BLOBs; another asserts
// "Unknown distribution."): `value` in decade k (1-10, 11-100, ...,
// 10^8+1-10^9) adds 1 to field id + 1 + k; above 10^9 to field id + 10
// unless it is 0xFFFFFFFF; 0 adds 1 to field 27 for id 27 and nothing for
// id 38.
void zn_report_add_to_distribution(zn_report* report, u32 id, u64 value);

#endif
