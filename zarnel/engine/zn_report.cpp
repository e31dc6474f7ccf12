/*
 * Keeps a report as one flat record and gives checked access to its parts. The record is framed by
 * two marks, which creation sets and destruction inverts. The getters and the distribution counter
 * test both marks through zn_report_check and then the index, before they touch an array. Settings
 * live in a separate owned array, so their getters hand the id on to it. The kind names are plain
 * lookups that need no report.
 */
#include "zarnel/engine/zn_report.h"

#include <cstring>

#include "halvex/foundation/hx_assert.h"
#include "zarnel/settings/zn_settings_array.h"
#include "zarnel/settings/zn_settings_table.h"

zn_report* zn_report_create() {
  zn_report* report = new zn_report;
  report->mag1 = ZN_REPORT_MAG1;
  // The members are cleared one by one because root_directory is a std::string, already
  // constructed by new. A memset over the whole record would overwrite its internals.
  std::memset(report->fields, 0, sizeof report->fields);
  report->settings = zn_settings_array_create();
  std::memset(report->statistics, 0, sizeof report->statistics);
  std::memset(report->states, 0, sizeof report->states);
  std::memset(report->times, 0, sizeof report->times);
  report->mag2 = ZN_REPORT_MAG2;
  return report;
}

void zn_report_destroy(zn_report* report) {
  if (report == nullptr) return;
  zn_report_check(report);
  // The record holds just a pointer to the settings array, so delete alone would leave the array
  // allocated.
  zn_settings_array_destroy(report->settings);
  // A complement differs from the mark in all bits, so the record no longer passes
  // zn_report_check.
  report->mag1 = ~ZN_REPORT_MAG1;
  report->mag2 = ~ZN_REPORT_MAG2;
  delete report;
}

bool zn_report_check(const zn_report* report) {
  HX_ASSERT(report != nullptr, "Report is NULL.");
  HX_ASSERT(report->mag1 == ZN_REPORT_MAG1, "Report Mag1.");
  HX_ASSERT(report->mag2 == ZN_REPORT_MAG2, "Report Mag2.");
  return true;
}

u64 zn_report_get_field(const zn_report* report, u32 index) {
  zn_report_check(report);
  HX_ASSERT(index < ZN_REPORT_FIELD_COUNT, "Unknown report field.");
  return report->fields[index];
}

i64 zn_report_get_setting_integer(const zn_report* report, u32 id) {
  zn_report_check(report);
  HX_ASSERT(id < ZN_SETTINGS_COUNT, "Unknown setting.");
  return zn_settings_array_get_integer(report->settings, id);
}

const char* zn_report_get_setting_string(const zn_report* report, u32 id) {
  zn_report_check(report);
  HX_ASSERT(id < ZN_SETTINGS_COUNT, "Unknown setting.");
  const char* text = zn_settings_array_get_string(report->settings, id);
  return text != nullptr ? text : "";
}

u64 zn_report_get_statistic(const zn_report* report, u32 id) {
  zn_report_check(report);
  HX_ASSERT(id < ZN_REPORT_STATISTIC_COUNT, "Unknown statistic.");
  return report->statistics[id];
}

u64 zn_report_get_state(const zn_report* report, u32 id) {
  zn_report_check(report);
  HX_ASSERT(id < ZN_REPORT_STATE_COUNT, "Unknown statistic.");
  return report->states[id];
}

// Numbers 3 and 4 have no kind and take the default, so a caller must test for NULL before
// printing.
const char* zn_report_kind_name(u32 kind) {
  switch (kind) {
    case ZN_REPORT_KIND_FULL:
      return "Full";
    case ZN_REPORT_KIND_SUMMARY:
      return "Summary";
    case ZN_REPORT_KIND_QUICK:
      return "Quick";
    case ZN_REPORT_KIND_BLOBS:
      return "BLOBs";
    case ZN_REPORT_KIND_INDEX:
      return "Index";
    case ZN_REPORT_KIND_SETTINGS:
      return "Settings";
    case ZN_REPORT_KIND_STATS:
      return "Stats";
    default:
      return nullptr;
  }
}

const char* zn_report_kind_wire_name(u32 kind) {
  switch (kind) {
    case ZN_REPORT_KIND_FULL:
      return "Full";
    case ZN_REPORT_KIND_SUMMARY:
      return "Sum";
    case ZN_REPORT_KIND_QUICK:
      return "Quick";
    case ZN_REPORT_KIND_INDEX:
      return "IndexTree";
    case ZN_REPORT_KIND_SETTINGS:
      return "Settings";
    case ZN_REPORT_KIND_STATS:
      return "Stats";
    default:
      return nullptr;
  }
}

// With id 27 the counters are fields 27 to 37, with id 38 they are 39 to 48, so the two ranges do
// not overlap and stay below the field count.
void zn_report_add_to_distribution(zn_report* report, u32 id, u64 value) {
  zn_report_check(report);
  HX_ASSERT(id == 27 || id == 38, "Unknown distribution.");
  if (value == 0) {
    if (id == 27) report->fields[27] += 1;
    return;
  }
  // The limit is inclusive. For id 38 and value 250, the limits 10 and 100 fail and 1000 holds at
  // k = 2, so field 41 grows. The last step raises upper to 10^10, which needs the 64-bit type.
  u64 upper = 10;
  for (u32 k = 0; k < 9; ++k, upper *= 10) {
    if (value <= upper) {
      report->fields[id + 1 + k] += 1;
      return;
    }
  }
  if (value != 0xFFFFFFFFu) report->fields[id + 10] += 1;
}
