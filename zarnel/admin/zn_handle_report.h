// The report operations of a session handle: the report object, the BLOB
// report text and the connections report XML, run on a local session
// through its engine's maintenance port or on a remote one through the
// client halves (zn_trans_report.h, zn_trans_blob_report.h,
// zn_trans_connections_report.h; a server without the BLOB report feature
// through the Dump transaction's "BLOBSReport").
//
// The BLOB report text is a table with a header of the store's times and
// root directory, one row per BLOB in tag order (its tag in hexadecimal,
// position from 1, sequence, references, length, blocklets, the three
// cluster figures and the flags' names) and a footer line.
//
// Errors: u64 results are error stacks the caller owns (0 on success). An
// engine without maintenance answers 7 "Zarnel feature is not
// supported.".
//
// Thread safety: one caller per session handle at a time.
#ifndef ZARNEL_ADMIN_ZN_HANDLE_REPORT_H
#define ZARNEL_ADMIN_ZN_HANDLE_REPORT_H

#include <vector>

#include "halvex/foundation/hx_types.h"
#include "zarnel/admin/zn_trans_connections_report.h"
#include "zarnel/engine/zn_engine_maintenance.h"

struct log_object;
struct o_stream;
struct transact_t;
struct zn_dump_context;
struct zn_report;
struct zn_session_handle;

// Fills `report` (made by zn_report_create) by `kind` (ZN_REPORT_KIND_*).
u64 zn_handle_report_generate(zn_session_handle* session, log_object* log, u32 kind,
                              zn_report* report);

// Writes the BLOB report to `out`: every BLOB, or (`tag_text`, hexadecimal)
// the instances of one tag. A text that is not hexadecimal is 0xFFFFFFFF
// "Invalid BLOB tag: [%s] -> %s"; on a local store a tag of another width
// 0xFFFFFFFF "BLOB tag sizes do not match.".
u64 zn_handle_report_blobs(zn_session_handle* session, o_stream* out, const char* tag_text,
                           log_object* log);

// Writes the connections report XML of the server behind a remote session;
// a local one is 50008 "Connections report should be run for MIVO server.
// There is no server in local mode.".
u64 zn_handle_report_connections(zn_session_handle* session, o_stream* out);

// The BLOB report of a store through its port (`start_tag` of the store's
// width: only its instances; NULL: every BLOB), as the Dump transaction's
// server writes it, without a server start time. `tag_width` (the store's)
// draws the table; 0 takes the first row's, so a store without BLOBs is
// drawn for no tag. `context` (NULL: none), a dump's, is asked between
// rows whether to stop (zn_dump_context_check_cancel): a remote client's
// "Cancel" ends the report with its 10017.
u64 zn_blob_report_write_local(zn::maintenance_port* port, o_stream* out, const u8* start_tag,
                               log_object* log, u32 tag_width = 0,
                               zn_dump_context* context = nullptr);

// The BLOB report of a server with the BLOB report feature, in BLOBReport
// pages over `t` (`tag` of `tag_length` bytes: only its instances; NULL:
// every BLOB). `tag_width` draws a report without rows.
u64 zn_blob_report_write_remote(transact_t* t, o_stream* out, const u8* tag, u64 tag_length,
                                u32 tag_width);

// ---- the text's pieces, for the remote way and the tests.

// What the header prints; times are packed datetimes, 0 for none.
struct zn_blob_report_header {
  u32 tag_width = 0;
  u32 report_time = 0;
  u32 created = 0;
  u32 upgraded = 0;
  u32 opened = 0;
  u32 server_start = 0;
  const char* root_directory = "";
};
void zn_blob_report_write_header(o_stream* out, const zn_blob_report_header& header);
// One row; `number` counts from 1.
void zn_blob_report_write_row(o_stream* out, const zn::blob_report_row& row, u64 number);
void zn_blob_report_write_footer(o_stream* out, u32 tag_width);

// The XML of a connections report taken at `time` (packed datetime).
void zn_connections_report_write_xml(o_stream* out, u32 time,
                                     const std::vector<zn_connection_summary>& summaries);

#endif
