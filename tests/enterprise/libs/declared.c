/* Serves "acme.declared", whose capability declares its configuration and payload fields. */
#define LIB_NAME "lib-declared"
/* The adjacent literals join into one JSON text, so each piece must bring its own commas and
   brackets. The fields vary on purpose: "url" is required, "retries" has a unit and "token" has
   neither. */
#define LIB_CAPS                                                                                               \
  "[{\"id\":\"acme.declared\",\"category\":\"mam\",\"actions\":[\"mam_publish\"],"                            \
  "\"config_fields\":[{\"name\":\"url\",\"kind\":\"text\",\"required\":true},{\"name\":\"token\",\"kind\":\"secret\"},"  \
  "{\"name\":\"retries\",\"kind\":\"number\",\"unit\":\"s\"}],"                                               \
  "\"payload_fields\":[{\"name\":\"title\",\"kind\":\"text\",\"required\":true},"                             \
  "{\"name\":\"mode\",\"kind\":\"choice\",\"choices\":[\"no_output\",\"fail\"]}]}]"

#include "integration_lib.inc"
