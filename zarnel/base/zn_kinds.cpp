#include "zarnel/base/zn_kinds.h"

#include "halvex/foundation/hx_object.h"

// One row per line of the table, no more and no fewer.
static_assert(0
#define ZN_KIND(id, name, mag1) +1
#include "zarnel/base/zn_kinds.inc"
#undef ZN_KIND
                  == ZN_KIND_COUNT,
              "zn_kinds.inc must hold ZN_KIND_COUNT rows");

const zn_kind_row zn_kind_rows[ZN_KIND_COUNT] = {
#define ZN_KIND(id, name, mag1) {mag1, name},
#include "zarnel/base/zn_kinds.inc"
#undef ZN_KIND
};

void zn_object_types_register() {
  for (const zn_kind_row& row : zn_kind_rows) ot_add(row.mag1, row.name, nullptr);
}
