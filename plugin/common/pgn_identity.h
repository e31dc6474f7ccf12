// The plug-in's identity (prefix, label, version banner, feature name) and
// the server-name prefix fix-up that applies it.
#ifndef KORVANE_PLUGIN_COMMON_PGN_IDENTITY_H_
#define KORVANE_PLUGIN_COMMON_PGN_IDENTITY_H_

// The plug-in's identity, constant for the life of the process.
inline constexpr char PGN_PLUGIN_PREFIX[] = "Korvane";
inline constexpr char PGN_PLUGIN_LABEL[] = "Korvane OST plugin";
inline constexpr char PGN_VERSION_BANNER[] = "11.0.0.4724 Korvane OST plugin (Redhat)";
inline constexpr char PGN_FEATURE_NAME[] = "Avrin";

// Rewrites a server name as "<prefix>:<name>" within 512 bytes; when that
// does not fit, logs the truncation at ERROR under `logHandle` and keeps the
// cut text.
void pgn_vendor_prefix_fixup(void* logHandle, char name[512]);

#endif  // KORVANE_PLUGIN_COMMON_PGN_IDENTITY_H_
