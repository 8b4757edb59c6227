/*
 * Gathers the build macros into BuildSettings and composes two texts for the shell, the page's
 * security policy and the message of the fatal dialog.
 */
#include "shell/settings.hpp"

#include <fmt/format.h>

#ifndef HOLVEX_SUPPORT_EMAIL
#define HOLVEX_SUPPORT_EMAIL ""
#endif
#ifndef HOLVEX_UPDATE_HOST
#define HOLVEX_UPDATE_HOST ""
#endif
#ifndef HOLVEX_UPDATE_PUBKEY
#define HOLVEX_UPDATE_PUBKEY ""
#endif

namespace holvex::shell {

BuildSettings build_settings() { return {HOLVEX_SUPPORT_EMAIL, HOLVEX_UPDATE_HOST, HOLVEX_UPDATE_PUBKEY}; }

std::string content_security_policy() {
  // {0} becomes the thumbnail scheme, admitted for images, and {1} the frame scheme, admitted for
  // connections; renaming either constant changes the policy with it.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' {0}: data:; "
      "connect-src 'self' {1}:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'",
      kThumbnailScheme, kFrameScheme);
}

std::string fatal_dialog_text(std::string_view message, std::string_view support_email) {
  return fmt::format("{}\n\nHolvex will now quit. If this keeps happening, email {} and attach the Holvex log file.",
                     message, support_email);
}

}  // namespace holvex::shell
