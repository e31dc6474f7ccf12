// The parsed store. The operations follow with their implementation.
#include "zarnel/store/zn_store_parsed.h"

#include "zarnel/store/zn_store_parsed_internal.h"
