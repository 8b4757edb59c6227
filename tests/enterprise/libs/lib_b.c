/* Named "lib-b"; serves "acme.a" too, and "acme.b". */
#define LIB_NAME "lib-b"
#define LIB_CAPS "[{\"id\":\"acme.a\",\"category\":\"mam\",\"actions\":[]},{\"id\":\"acme.b\",\"category\":\"mam\",\"actions\":[\"mam_publish\"]}]"
#include "integration_lib.inc"
