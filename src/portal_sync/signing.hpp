#pragma once
// The signature of a push: the portal checks with it that the batch comes from a station that
// holds the shared secret and that the body was not altered on the way.
#include <string>
#include <string_view>

namespace holvex::portal_sync {

// Lower-case hex HMAC-SHA256, keyed with the secret's bytes as given, of the station id, ":"
// and the exact body bytes.
std::string sign_portal_request(std::string_view station_id, std::string_view body, std::string_view station_secret);

}  // namespace holvex::portal_sync
