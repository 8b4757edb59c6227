/* Serves "acme.a". */

#include "integration_lib.inc"
