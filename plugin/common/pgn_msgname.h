// The names of the OST messages, for log lines.
#ifndef KORVANE_PLUGIN_COMMON_PGN_MSGNAME_H_
#define KORVANE_PLUGIN_COMMON_PGN_MSGNAME_H_

// Name of an OST message id 0x20000000..0x20000052; "UNKNOWN" otherwise.
const char* ostMessageName(int id);

#endif  // KORVANE_PLUGIN_COMMON_PGN_MSGNAME_H_
