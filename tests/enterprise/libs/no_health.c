/* No holvex_integration_health export. */
#define NO_HEALTH 1
/* Its own name and key, so neither clashes with lib_a's. */
#define LIB_NAME "lib-nohealth"
#define LIB_CAPS "[{\"id\":\"acme.nohealth\",\"category\":\"mam\",\"actions\":[]}]"
#include "integration_lib.inc"
