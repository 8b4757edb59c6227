/* Named "lib-a" like lib_a, serving "acme.a2" only. */
#define LIB_CAPS "[{\"id\":\"acme.a2\",\"category\":\"mam\",\"actions\":[]}]"
#include "integration_lib.inc"
