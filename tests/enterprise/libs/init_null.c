/* Init answers null. */
#define INIT_NULL 1
#include "integration_lib.inc"
