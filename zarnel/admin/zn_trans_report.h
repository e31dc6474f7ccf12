// Report and ReportSet, client halves: fetching a server's report object
// (engine/zn_report.h) of one kind. Report carries the root directory, the
// four times, the fields, statistics, settings array and states on
// channels 2 to 8 (and IndexTree's marker on 7); ReportSet moves them one
// channel up behind a version word, for servers that speak it.
//
// A reply is read leniently where older servers send less: the times stay
// 0 when channel 8 (9) holds fewer than 16 bytes, and each array is taken
// up to the count the report holds, the rest zero-filled. What cannot be a
// report is refused: a good status without data on the statistics, states
// and marker channels (Report: 4, 6, 7; ReportSet: 6, 8) is 7 "The
// client and server report transactions are incompatible.\nTry upgrading
// the server.", an array shorter than its own count 10021 "Error
// retrieving report values.".
//
// Errors: the server's status; 10021 for any transaction-package failure.
// A kind without a wire name (BLOBs, unknown) asserts "Unknown type.".
//
// Thread safety: one thread uses a transaction at a time.
#ifndef ZARNEL_ADMIN_ZN_TRANS_REPORT_H
#define ZARNEL_ADMIN_ZN_TRANS_REPORT_H

#include "halvex/foundation/hx_types.h"

struct transact_t;
struct zn_report;

// `report` (made by zn_report_create) is filled; its server start time is
// the server's.
u64 zn_trans_report_client(transact_t* t, u32 kind, zn_report* report);
u64 zn_trans_report_set_client(transact_t* t, u32 kind, zn_report* report);

#endif
