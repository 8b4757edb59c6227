#pragma once
// The events of discovery: a station found on the network, a station gone. Payload keys are
// in byte order, as their readers have always seen them.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/event.hpp"

namespace holvex::render_farm::events {

struct LanInstanceDiscovered {
  std::string hostname;
  std::string instance_id;
  std::string ip_address;
  std::uint16_t port = 0;
  std::string role;
};
struct LanInstanceLost {
  std::string fullname;  // "<name>._holvex._tcp.local."
};

inline constexpr auto fields_of(std::type_identity<LanInstanceDiscovered>) {
  using R = LanInstanceDiscovered;
  return base::fields<R>("LanInstanceDiscovered", base::field("hostname", &R::hostname),
                         base::field("instance_id", &R::instance_id), base::field("ip_address", &R::ip_address),
                         base::field("port", &R::port), base::field("role", &R::role));
}
inline constexpr auto fields_of(std::type_identity<LanInstanceLost>) {
  return base::fields<LanInstanceLost>("LanInstanceLost", base::field("fullname", &LanInstanceLost::fullname));
}

inline constexpr base::Event<LanInstanceDiscovered> kLanInstanceDiscovered{"lan-instance-discovered"};
inline constexpr base::Event<LanInstanceLost> kLanInstanceLost{"lan-instance-lost"};

inline constexpr auto kAll = std::tuple{kLanInstanceDiscovered, kLanInstanceLost};

}  // namespace holvex::render_farm::events
