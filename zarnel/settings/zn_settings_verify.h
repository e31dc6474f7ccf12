// The validity rule of every setting.
//
// A settings object is used by a pool or a connection only after every
// setting has passed its rule. The rules run when a settings file is read,
// when a settings text is parsed, when a pool's settings are updated and on
// the settings a server sends with Open; zn_settings_verify_all (the
// settings object) runs them for ids 0..195 in ascending order and stops at
// the first failure.
//
// Several rules compare one setting with others of the same object
// (cross-checks). Each rule is safe to run alone on any values: sums,
// differences and multiples of settings saturate at the i64 limits instead
// of overflowing, so an absurd operand fails its rule; the two rules that
// divide by another setting (IndexMinSize, BLOBTreeRepairBatchBlocks) first
// check the divisor's range and return that check's failure.
//
// zn_settings_verify_all and zn_settings_check_blocklet_lengths, declared
// with the settings object, are defined with the rules.
//
// Thread safety: reads the object only; whoever shares the object guards it.
#ifndef ZARNEL_SETTINGS_ZN_SETTINGS_VERIFY_H
#define ZARNEL_SETTINGS_ZN_SETTINGS_VERIFY_H

#include "halvex/foundation/hx_types.h"

struct zn_settings;

// Checks the one rule of `id`: 0 when the value is valid, else a new error
// stack (the caller frees it) with code 9 whatever code its first message
// was made with, the rule's message and, where the rule has one, its second
// message after it. Deprecated settings are always valid except
// ClusterRunSize and MaxClusterRunSize, which must be 0. Nothing in the
// object changes.
// REQUIRES: settings passes its guard check; id <= 195 (assertion
// "Settings field %lu out of range."). Every id has its rule: the rule
// column of zn_settings_table.inc names it.
u64 zn_settings_verify(const zn_settings* settings, u32 id);

#endif
