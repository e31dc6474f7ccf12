// FailureSet and FailureUnSet, server halves: accept a failure point list
// (or its reset) and answer success, setting nothing (zn_trans_failure.h).
//
// FailureSet logs at Debug "FailureSet: Set active failure point list
// \"%s\"." with the client's list made safe for a log line: control
// characters dropped and the rest cut at 255 bytes, so a client cannot
// forge or flood the server's log. FailureUnSet logs "FailureUnSet:
// Resetting failure points.". Both answer the code and text on channels
// 0/1.
//
// Returns ZN_TRANS_DONE (ZN_TRANS_CLOSE if setting failed, which it never
// does); a package failure is logged and raised on to the server loop.
#ifndef ZARNEL_ADMIN_ZN_TRANS_FAILURE_SERVER_H
#define ZARNEL_ADMIN_ZN_TRANS_FAILURE_SERVER_H

#include <string>

struct log_object;
struct transact_t;

int zn_trans_failure_set_server(transact_t* t, log_object* log);
int zn_trans_failure_unset_server(transact_t* t, log_object* log);

// The list as it goes into the log line: bytes below 0x20 and 0x7F
// dropped, the rest cut at 255 bytes.
std::string zn_trans_failure_log_text(const std::string& list);

#endif
