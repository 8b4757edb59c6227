/* A manifest without "author". */
#define BAD_MANIFEST 1
#include "integration_lib.inc"
