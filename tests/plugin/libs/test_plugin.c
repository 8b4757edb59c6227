/* A card-format plug-in for the tests, built once per variant (HOLVEX_TEST_PLUGIN_VARIANT).
 * Every text it hands out is counted until the host gives it back to holvex_plugin_destroy. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define VARIANT_BARCAM 1      /* recognises BARCAM.XML, lists one clip with camera facts */
#define VARIANT_INIT_NULL 2   /* init answers null */
#define VARIANT_NO_DESTROY 3  /* exports no destroy */
#define VARIANT_NO_SDK 4      /* manifest without sdk_version */
#define VARIANT_NO_PARSE 5    /* exports no parse */
#define VARIANT_FAIL_BARE 6   /* parse answers success false without error */
#define VARIANT_R3D 7         /* recognises an R3D file within two folders */
#define VARIANT_MARKET 8      /* the plug-in the test marketplace offers */
#define VARIANT_CLONE 9       /* another name declaring barcam's format id */
#define VARIANT_ANYTHING 10   /* a format whose detection requires nothing */
#define VARIANT_TOOLS 11      /* a name that is no file name */

#ifndef HOLVEX_TEST_PLUGIN_VARIANT
#error "HOLVEX_TEST_PLUGIN_VARIANT must be set"
#endif
#ifndef HOLVEX_TEST_PLUGIN_VERSION
#define HOLVEX_TEST_PLUGIN_VERSION "1.2.9"
#endif

#define EXPORT __attribute__((visibility("default")))

static int live_texts = 0;

static char* give(const char* text) {
  char* p = malloc(strlen(text) + 1);
  if (!p) return NULL;
  strcpy(p, text);
  ++live_texts;
  return p;
}

/* Texts the host has not handed back yet. */
EXPORT int holvex_test_live_texts(void) { return live_texts; }

static const char* manifest(void) {
#define DETECT_FILE(f) "{\"required_dirs\":[],\"required_files\":[\"" f "\"],\"file_extensions\":[]}"
  switch (HOLVEX_TEST_PLUGIN_VARIANT) {
    case VARIANT_BARCAM:
      return "{\"name\":\"barcam\",\"version\":\"" HOLVEX_TEST_PLUGIN_VERSION "\",\"description\":\"Barcam cards\","
             "\"author\":\"Holvex tests\",\"sdk_version\":\"1.0\",\"homepage\":{\"ignored\":[1,2]},"
             "\"formats\":[{\"id\":\"barcam\",\"display_name\":\"Barcam\",\"detection\":" DETECT_FILE("BARCAM.XML") "}]}";
    case VARIANT_NO_SDK:
      return "{\"name\":\"nosdk\",\"version\":\"1.0\",\"description\":\"d\",\"author\":\"a\",\"formats\":[]}";
    case VARIANT_NO_PARSE:
      return "{\"name\":\"noparse\",\"version\":\"1.0\",\"description\":\"d\",\"author\":\"a\",\"sdk_version\":\"1\","
             "\"formats\":[{\"id\":\"noparse\",\"display_name\":\"N\",\"detection\":" DETECT_FILE("NOPARSE.TXT") "}]}";
    case VARIANT_FAIL_BARE:
      return "[\"failbare\",\"1.0\",\"d\",\"a\",\"1\",[[\"failbare\",\"F\",[[],[\"FAIL.TXT\"],[]]]]]";
    case VARIANT_R3D:
      return "{\"name\":\"redish\",\"version\":\"1.0\",\"description\":\"R3D anywhere near the root\",\"author\":\"a\","
             "\"sdk_version\":\"1\",\"signature\":null,\"formats\":[{\"id\":\"redish\",\"display_name\":\"R\","
             "\"detection\":{\"required_dirs\":[],\"required_files\":[],\"file_extensions\":[\"R3D\"]}}]}";
    case VARIANT_MARKET:
      return "{\"name\":\"My Plug-in 2.0\",\"version\":\"" HOLVEX_TEST_PLUGIN_VERSION "\",\"description\":\"From the "
             "marketplace\",\"author\":\"Holvex tests\",\"sdk_version\":\"1\",\"formats\":[{\"id\":\"market\","
             "\"display_name\":\"M\",\"detection\":" DETECT_FILE("MARKET.XML") "}]}";
    case VARIANT_CLONE:
      return "{\"name\":\"barclone\",\"version\":\"1\",\"description\":\"d\",\"author\":\"a\",\"sdk_version\":\"1\","
             "\"formats\":[{\"id\":\"barcam\",\"display_name\":\"B\",\"detection\":" DETECT_FILE("CLONE.XML") "}]}";
    case VARIANT_ANYTHING:
      return "{\"name\":\"anything\",\"version\":\"1\",\"description\":\"d\",\"author\":\"a\",\"sdk_version\":\"1\","
             "\"formats\":[{\"id\":\"anything\",\"display_name\":\"A\",\"detection\":{\"required_dirs\":[],"
             "\"required_files\":[],\"file_extensions\":[]}}]}";
    case VARIANT_TOOLS:
      return "{\"name\":\"../../tools\",\"version\":\"1.0\",\"description\":\"d\",\"author\":\"a\",\"sdk_version\":\"1\","
             "\"formats\":[]}";
    default:
      return "{\"name\":\"other\",\"version\":\"1\",\"description\":\"\",\"author\":\"\",\"sdk_version\":\"1\","
             "\"formats\":[]}";
  }
#undef DETECT_FILE
}

EXPORT const char* holvex_plugin_init(void) {
  if (HOLVEX_TEST_PLUGIN_VARIANT == VARIANT_INIT_NULL) return NULL;
  return give(manifest());
}

#if HOLVEX_TEST_PLUGIN_VARIANT != VARIANT_NO_DESTROY
EXPORT void holvex_plugin_destroy(const char* text) {
  if (!text) return;
  --live_texts;
  free((void*)text);
}
#endif

#if HOLVEX_TEST_PLUGIN_VARIANT != VARIANT_NO_PARSE
/* `text` escaped as the body of a JSON string. */
static char* json_escape(const char* text) {
  size_t n = strlen(text);
  char* out = malloc(n * 6 + 1);
  char* o = out;
  if (!out) return NULL;
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    if (*p == '"' || *p == '\\') {
      *o++ = '\\';
      *o++ = (char)*p;
    } else if (*p < 0x20) {
      o += sprintf(o, "\\u%04x", *p);
    } else {
      *o++ = (char)*p;
    }
  }
  *o = 0;
  return out;
}

EXPORT const char* holvex_plugin_parse(const char* card_path) {
  if (HOLVEX_TEST_PLUGIN_VARIANT == VARIANT_FAIL_BARE) return give("{\"success\":false}");
  if (HOLVEX_TEST_PLUGIN_VARIANT == VARIANT_CLONE)
    return give("{\"success\":true,\"camera_model\":\"Clone\",\"camera_serial\":null}");
  /* One clip under the card; the clip list travels as a JSON text inside the result. */
  char* path = json_escape(card_path);
  if (!path) return NULL;
  size_t clips_len = strlen(path) + 256;
  char* clips = malloc(clips_len);
  snprintf(clips, clips_len,
           "[{\"id\":\"barcam-A001\",\"name\":\"A001C001\",\"file_path\":\"%s/CLIPS/A001C001.BRC\","
           "\"duration_frames\":48,\"codec\":\"BRC\",\"file_size_bytes\":4096}]",
           path);
  char* clips_escaped = json_escape(clips);
  size_t len = strlen(clips_escaped) + 256;
  char* result = malloc(len);
  snprintf(result, len,
           "{\"success\":true,\"clips_json\":\"%s\",\"error\":null,\"camera_model\":\"Barcam One\","
           "\"camera_serial\":\"BC-0042\",\"duration_ms\":12}",
           clips_escaped);
  char* out = give(result);
  free(result);
  free(clips_escaped);
  free(clips);
  free(path);
  return out;
}
#endif
