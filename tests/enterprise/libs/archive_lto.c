/* Announces the built-in key "archive.lto". */
#define LIB_NAME "lib-lto"
#define LIB_CAPS "[{\"id\":\"archive.lto\",\"category\":\"archive\",\"actions\":[\"lto_archive\"]}]"
#include "integration_lib.inc"
