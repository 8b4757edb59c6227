/* No holvex_integration_destroy export. */
#define NO_DESTROY 1
#include "integration_lib.inc"
