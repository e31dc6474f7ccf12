// BLOBReport, client half: one page of at most 1000 rows of a server's
// BLOB report, from a start tag (skipping its first instances) or from the
// first BLOB. A row on the wire is 73 + w bytes (w the store's tag width,
// carried in the row itself); rows decode into zn::blob_report_row.
//
// The rows are checked against the count the server sends: a row channel
// shorter than count rows of the first row's size, or a row whose own tag
// width differs from the first row's, is 10021 "Error retrieving BLOB
// report rows.". The times stay 0 when channel 5 holds fewer than 16 bytes.
//
// Errors: the server's status; 10021 for any transaction-package failure.
//
// Thread safety: one thread uses a transaction at a time.
#ifndef ZARNEL_ADMIN_ZN_TRANS_BLOB_REPORT_H
#define ZARNEL_ADMIN_ZN_TRANS_BLOB_REPORT_H

#include <string>
#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct transact_t;

// The rows a page holds at most.
inline constexpr u32 ZN_BLOB_REPORT_PAGE_ROWS = 1000;
// The size of a row on the wire, less its tag.
inline constexpr u32 ZN_BLOB_REPORT_ROW_FIXED = 73;

// What a page brings besides its rows.
struct zn_blob_report_page {
  std::vector<zn::blob_report_row> rows;
  u32 tag_width = 0;  // the rows' tag width (0 without rows)
  u32 times[4] = {};  // creation, last upgrade, opened, server start
  std::string root_directory;
};

// `start_tag` NULL (or `tag_length` 0): from the first BLOB. `skip`: how
// many instances of the start tag to pass over first.
u64 zn_trans_blob_report_client(transact_t* t, const u8* start_tag, u64 tag_length, u32 skip,
                                zn_blob_report_page* page);

// The wire row of `row` (73 + row.tag_width bytes) into `out`, and back:
// false when `length` is under 73 or differs from 73 + the width the row
// names, or the width is above ZN_MAINTENANCE_TAG_MAX.
void zn_blob_report_row_encode(const zn::blob_report_row& row, u8* out);
bool zn_blob_report_row_decode(const u8* in, u64 length, zn::blob_report_row* row);

#endif
