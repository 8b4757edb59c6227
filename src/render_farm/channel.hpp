#pragma once
// The channel of the farm link: TLS 1.3 keyed by the cluster key alone (an external
// pre-shared key; no certificates, no session tickets, no early data), and the framing of one
// message inside it, a header line {"v":3,"len":N} followed by N bytes of JSON body. A peer
// without the key fails the handshake, so nothing it sends is ever read as a message; each
// connection has fresh keys, so bytes recorded from one cannot be played into another.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace asio::ssl {
class context;
}

namespace holvex::render_farm {

// The version of the farm link this station speaks; advertised in the TXT item
// `farm_protocol`, and carried in the header of every message of the link.
inline constexpr int kFarmProtocol = 3;

// The longest header line read, the longest body after it, and the bodies a listener reads on
// all its connections together.
inline constexpr std::size_t kMaxHeaderLine = 256;
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxBodiesBeingRead = 64 * 1024 * 1024;
// The shortest cluster key the settings take.
inline constexpr std::size_t kMinKeyBytes = 16;

// The key both ends hold: scrypt of the cluster key, salted with the cluster name and a label
// of the link's own. The cost is fixed (every station must derive the same key) and makes one
// derivation take about a tenth of a second on one core.
using LinkKey = std::array<unsigned char, 32>;
Result<LinkKey> derive_link_key(std::string_view cluster_key, std::string_view cluster_name);

// The TLS contexts of one link key, for the coordinator's listener and for a worker. Every
// stream of them keeps this alive (the handshake reads the key through its context).
struct LinkTls {
  LinkKey key{};
  std::shared_ptr<asio::ssl::context> server;
  std::shared_ptr<asio::ssl::context> client;
};
Result<std::shared_ptr<const LinkTls>> make_link_tls(const LinkKey& key);

// A handshake that ended with a key in use that is not the pre-shared one (a peer answering
// with a certificate instead) is no link; both ends check it once the handshake is done.
bool handshake_used_link_key(void* ssl_native_handle);

// What a message's bodies may take together: each reader takes room as its body arrives and
// gives it back when done, so announced lengths pin nothing.
class BodyBudget {
public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n);
  void give(std::size_t n);
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One message as it comes in: the header line, then the body it announces, fed in pieces as
// they arrive. The body's room is taken from the budget as it grows.
class FrameReader {
public:
  enum class State { NeedMore, Done, Refused };
  explicit FrameReader(std::shared_ptr<BodyBudget> budget = nullptr) : budget_(std::move(budget)) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Takes the bytes that arrived; `used` is how many of them belong to this message.
  State feed(std::string_view bytes, std::size_t* used = nullptr);
  State state() const { return state_; }
  bool has_header() const { return header_done_; }
  // The refusal once Refused: the text the log names.
  const std::string& error() const { return error_; }
  // The body once Done (taken out: the reader gives its room back).
  std::string take_body();

private:
  State refuse(std::string why);
  std::shared_ptr<BodyBudget> budget_;
  State state_ = State::NeedMore;
  bool header_done_ = false;
  std::string line_;
  std::size_t length_ = 0;
  std::string body_;
  std::size_t held_ = 0;
  std::string error_;
};

// A whole message: the header line and the body.
std::string frame_message(std::string_view body);

// What the header line of a message of another version is told: the listener and the worker
// both name it so.
std::string version_mismatch_text(std::string_view theirs);

// One exchange as a worker makes it: connect, handshake, the request, its whole reply; one
// deadline over all of it. The peer's address is passed to `on_verified` once the handshake
// proved it holds the key.
struct ExchangeOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(5)};
  std::function<void(const std::string& address)> on_verified;
};
Result<std::string> exchange(const LinkTls& tls, const std::string& host, std::uint16_t port,
                             std::string_view request_body, const ExchangeOptions& options = {});

// Connects to each address at once and completes a handshake with each, all within
// `deadline`: answers the first to complete one, or the first target when `wait_for_first` and
// it completes one (it is waited for, the others not).
struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<std::size_t> probe_side_by_side(const LinkTls& tls, const std::vector<ProbeTarget>& targets,
                                              std::chrono::milliseconds deadline, bool wait_for_first = false,
                                              const std::function<void(const std::string& address)>& on_verified = {});

}  // namespace holvex::render_farm
