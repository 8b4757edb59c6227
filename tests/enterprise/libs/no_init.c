/* No holvex_integration_init export. */
#define NO_INIT 1
#include "integration_lib.inc"
