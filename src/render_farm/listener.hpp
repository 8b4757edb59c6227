#pragma once
// The coordinator's listener of the farm link. A connection is unverified until its TLS
// handshake proves it holds the cluster key; unverified connections may hold at most a quarter
// of the slots and, when they or the listener are full, the oldest of them (of the address
// holding the most) makes way for a new one, so an established key holder is never refused for
// one. Refusals are logged at most once a minute per address, with a count of those not logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "render_farm/channel.hpp"

namespace asio {
class io_context;
}

namespace holvex::render_farm {

struct ListenerOptions {
  // From the accept to the end of the first line: the handshake and the header.
  std::chrono::milliseconds first_line_deadline{std::chrono::seconds(2)};
  std::chrono::milliseconds body_deadline{std::chrono::seconds(10)};
  std::size_t max_connections = 256;
  std::size_t max_per_address = 16;
  std::size_t body_budget = kMaxBodiesBeingRead;
  // How often one address's refusals are logged, and how often the count of the others is.
  std::chrono::milliseconds refusal_log_window{std::chrono::minutes(1)};
};

// What a request's body is answered with (a body, framed by the listener), or nothing to close
// the connection without a reply. Runs on a runtime thread.
using AnswerFn = std::function<std::optional<std::string>(std::string body, const std::string& peer_ip)>;
// Called with each address that completed a handshake.
using VerifiedFn = std::function<void(const std::string& peer_ip)>;

class Listener {
public:
  static Result<std::shared_ptr<Listener>> start(asio::io_context& io, std::uint16_t port,
                                                 std::shared_ptr<const LinkTls> tls, ListenerOptions options,
                                                 AnswerFn answer, VerifiedFn verified = {});
  virtual ~Listener() = default;
  // Closes the acceptor; connections being answered finish on their own.
  virtual void stop() = 0;
  virtual std::uint16_t port() const = 0;
  // How many connections are held now, and how many of them are unverified.
  virtual std::size_t connections() const = 0;
  virtual std::size_t unverified() const = 0;
  // The room the bodies being read take now, of ListenerOptions::body_budget.
  virtual std::size_t body_bytes() const = 0;
};

}  // namespace holvex::render_farm
