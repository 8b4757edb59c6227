#pragma once
// Connector settings: each key is looked up in the profile's payload first, then in the
// connector's config; a value of the wrong type (or a blank text) counts as missing there.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "enterprise/records.hpp"

namespace holvex::enterprise {

class ConnectorSettings {
public:
  ConnectorSettings(const IntegrationConnectorConfig* connector, const IntegrationProfileConfig* profile)
      : profile_(profile ? &profile->payload : nullptr), config_(connector ? &connector->config : nullptr) {}

  // A JSON string that is not blank, trimmed of Unicode white space.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  // A JSON integer from 0.
  std::optional<std::uint64_t> unsigned_int(std::string_view key) const;
  // The first source in which the key holds an array.
  const json* array(std::string_view key) const;
  // The connector's config alone.
  const json* config_value(std::string_view key) const;

private:
  const json* find(const json* source, std::string_view key) const;
  const json* profile_;
  const json* config_;
};

}  // namespace holvex::enterprise
