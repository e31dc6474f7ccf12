/*
 * Keeps the read and write allowances of one BLOB store: added bytes are turned into whole units
 * that earn operations, and charges take them back. The mask decides first whether an operation is
 * budgeted at all; unbudgeted ones pass and cost nothing. Cluster header writes have their own
 * pair of functions, because a cluster already in the written set may be written again free of
 * charge. Asking changes nothing, so a caller asks, does the operation and then charges it.
 */
#include "zarnel/pool/zn_blob_budget.h"

#include <limits>

#include "halvex/foundation/hx_assert.h"
#include "halvex/foundation/hx_hash.h"
#include "halvex/foundation/hx_mem.h"
#include "halvex/foundation/hx_object.h"
#include "zarnel/base/zn_kinds.h"
#include "zarnel/settings/zn_settings.h"
#include "zarnel/settings/zn_settings_table.h"

namespace {

constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();

// What one operation takes from each allowance; kCosts is indexed by operation id, so its rows
// must stay in id order.
struct cost {
  i64 read, write;
};
constexpr cost kCosts[ZN_BLOB_BUDGET_OPERATION_COUNT] = {{1, 0}, {0, 1}, {1, 0}};

// The set starts small: most BLOBs touch few clusters.
constexpr u64 kWrittenInitial = 64;

// Keeps the id inside kCosts and the mask shift in range, so it has to run before test or charge
// sees an id from a caller.
void check_operation(u32 operation) {
  HX_ASSERT(operation < ZN_BLOB_BUDGET_OPERATION_COUNT, "Not a valid BLOB budget operation: %d.",
            static_cast<int>(operation));
}

void check_general_operation(u32 operation) {
  check_operation(operation);
  HX_ASSERT(operation != ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES,
            "This function is not for cluster header writes.");
}

// An unlimited side is skipped, since its stored allowance means nothing. On a limited side a cost
// of 0 is compared too and passes only while that allowance is not below 0.
bool test(const zn_blob_budget* b, u32 operation) {
  if ((b->operation_mask & (u64{1} << operation)) == 0) return true;
  const cost& c = kCosts[operation];
  if (b->reads_per_unit != ZN_BLOB_BUDGET_UNLIMITED && c.read > b->read_allowance) return false;
  if (b->writes_per_unit == ZN_BLOB_BUDGET_UNLIMITED) return true;
  return c.write <= b->write_allowance;
}

void charge(zn_blob_budget* b, u32 operation) {
  if ((b->operation_mask & (u64{1} << operation)) == 0) return;
  const cost& c = kCosts[operation];
  for (auto [allowance, amount] :
       {std::pair{&b->read_allowance, c.read}, std::pair{&b->write_allowance, c.write}}) {
    // Costs are 0 or 1, so an overflow can only go downwards: the smallest i64 less 1 stays the
    // smallest i64 instead of wrapping to a huge allowance.
    i64 result;
    *allowance = __builtin_sub_overflow(*allowance, amount, &result) ? kMin : result;
  }
}

// allowance + units x per_unit, sticking at the largest i64.
i64 earn(i64 allowance, u64 units, u64 per_unit) {
  // The product can fit in u64 and still be too large for i64: 2 units of the largest i64 give
  // 2^64 - 2, which is returned as kMax. An unlimited count reaches kMax with a single unit.
  u64 product;
  if (__builtin_mul_overflow(units, per_unit, &product) || product > static_cast<u64>(kMax))
    return kMax;
  i64 result;
  return __builtin_add_overflow(allowance, static_cast<i64>(product), &result) ? kMax : result;
}

}  // namespace

zn_blob_budget* zn_blob_budget_create(u64 window, u64 reads_per_unit, u64 writes_per_unit,
                                      u64 operation_mask) {
  HX_ASSERT(window != 0, "Invalid BLOB budget window.");
  auto* b = static_cast<zn_blob_budget*>(mb_allocate(sizeof(zn_blob_budget)));
  *b = zn_blob_budget{};
  b->window = window;
  b->reads_per_unit = reads_per_unit;
  b->writes_per_unit = writes_per_unit;
  // The first unit is granted here, so add_bytes must not earn it again. An unlimited count
  // becomes -1 in the allowances below, which test does not look at.
  b->units = 1;
  b->read_allowance = static_cast<i64>(reads_per_unit);
  b->write_allowance = static_cast<i64>(writes_per_unit);
  b->written = hash_table_create(HASH_TABLE_LINEAR, kWrittenInitial, sizeof(u32), 0);
  b->operation_mask = operation_mask;
  hx_guard_set(b, ZN_KIND_BLOB_BUDGET, ZN_BLOB_BUDGET_MAG2);
  return b;
}

zn_blob_budget* zn_blob_budget_create_from_settings(const zn_settings* settings) {
  // The casts turn a setting of -1 into ZN_BLOB_BUDGET_UNLIMITED.
  return zn_blob_budget_create(
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BLOBBudgetWindow)),
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BLOBBudgetReadCount)),
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BLOBBudgetWriteCount)),
      static_cast<u64>(zn_settings_get_integer(settings, ZN_SETTING_BLOBBudgetOperations)));
}

zn_blob_budget* zn_blob_budget_create_unlimited() {
  return zn_blob_budget_create(static_cast<u64>(kMax), ZN_BLOB_BUDGET_UNLIMITED,
                               ZN_BLOB_BUDGET_UNLIMITED, 0);
}

void zn_blob_budget_check(const zn_blob_budget* budget) {
  HX_GUARD_CHECK(budget, ZN_KIND_BLOB_BUDGET, ZN_BLOB_BUDGET_MAG2, "BLOB Budget is NULL.",
                 "BLOB Budget MAG1.", "BLOB Budget MAG2.");
}

void zn_blob_budget_destroy(zn_blob_budget* budget) {
  zn_blob_budget_check(budget);
  hash_table_destroy(budget->written);
  hx_guard_clear(budget, ZN_KIND_BLOB_BUDGET, ZN_BLOB_BUDGET_MAG2);
  mb_free(budget);
}

void zn_blob_budget_add_bytes(zn_blob_budget* budget, u64 bytes) {
  if (budget == nullptr) return;
  zn_blob_budget_check(budget);
  budget->bytes += bytes;
  // Rounds up, so a started window counts as a unit: with a window of 1048576, 1048576 bytes are 1
  // unit and 1048577 are 2. Adding window - 1 before dividing could overflow for very large
  // windows; this form cannot.
  const u64 units = budget->bytes / budget->window + (budget->bytes % budget->window != 0);
  // Only units beyond those already counted earn anything. This also covers 0 bytes, where units
  // is 0 and the first unit stands.
  if (units <= budget->units) return;
  const u64 earned = units - budget->units;
  budget->read_allowance = earn(budget->read_allowance, earned, budget->reads_per_unit);
  budget->write_allowance = earn(budget->write_allowance, earned, budget->writes_per_unit);
  budget->units = units;
}

bool zn_blob_budget_allows(const zn_blob_budget* budget, u32 operation) {
  if (budget == nullptr) return true;
  zn_blob_budget_check(budget);
  check_general_operation(operation);
  return test(budget, operation);
}

void zn_blob_budget_charge(zn_blob_budget* budget, u32 operation) {
  if (budget == nullptr) return;
  zn_blob_budget_check(budget);
  check_general_operation(operation);
  charge(budget, operation);
}

bool zn_blob_budget_allows_cluster_header_write(const zn_blob_budget* budget, u32 cluster) {
  if (budget == nullptr) return true;
  zn_blob_budget_check(budget);
  return test(budget, ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES) ||
         hash_table_lookup(budget->written, &cluster) != nullptr;
}

void zn_blob_budget_charge_cluster_header_write(zn_blob_budget* budget, u32 cluster) {
  zn_blob_budget_check(budget);
  // At the cap the cluster is neither stored nor charged, so a later question about it depends on
  // the allowance alone. Needs a real budget: NULL asserts in the check above.
  if (hash_table_get_count(budget->written) >= ZN_BLOB_BUDGET_MAX_CLUSTERS) return;
  // The add is true only for a cluster not yet in the set, which is what makes a repeat free. The
  // cluster is remembered even when header writes are not budgeted.
  if (hash_table_add(budget->written, &cluster, nullptr))
    charge(budget, ZN_BLOB_BUDGET_CLUSTER_HEADER_WRITES);
}

u64 zn_blob_budget_written_cluster_count(const zn_blob_budget* budget) {
  zn_blob_budget_check(budget);
  return hash_table_get_count(budget->written);
}
