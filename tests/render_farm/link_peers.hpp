#pragma once
// Peers of the farm link at loopback for the link's tests: a key holder's server of the test's
// own (it answers each request with what the test makes of it), a TLS server that answers with a
// certificate instead of the key, raw connections from a loopback address of choice, and a
// client that completes a handshake and then holds its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "render_farm/channel.hpp"

namespace holvex::render_farm::testing {

// The contexts of a cluster key and name, derived once per test program.
inline std::shared_ptr<const LinkTls> tls_of(const std::string& key, const std::string& cluster = "holvex-farm") {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const LinkTls>> made;
  std::lock_guard lock(mu);
  auto& slot = made[cluster + '\0' + key];
  if (!slot) slot = *make_link_tls(*derive_link_key(key, cluster));
  return slot;
}

// A TCP connection to 127.0.0.1:port from the loopback address `from` (any of 127.0.0.0/8).
inline int connect_from(const std::string& from, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval bound{10, 0};  // a hang fails the test instead of stopping it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return fd;
}

// Still open and silent: nothing to read and no end.
inline bool still_open(int fd) {
  char b;
  const auto n = ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Closed by the other end: the read ends (0 or a reset) before the receive bound.
inline bool closed_by_peer(int fd) {
  char b[256];
  for (;;) {
    const auto n = ::read(fd, b, sizeof b);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// A client that completes a handshake under `tls` from `from` and holds the connection.
struct HeldTlsClient {
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  bool ok = false;
  HeldTlsClient(const LinkTls& tls, std::uint16_t port, const std::string& from = "127.0.0.1")
      : stream(io, *tls.client) {
    std::error_code ec;
    auto& s = stream.next_layer();
    s.open(asio::ip::tcp::v4(), ec);
    s.bind({asio::ip::make_address(from), 0}, ec);
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    stream.handshake(asio::ssl::stream_base::client, ec);
    ok = !ec;
  }
  int fd() { return stream.next_layer().native_handle(); }
  bool send(std::string_view bytes) {
    std::error_code ec;
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
};

// A key holder's server of the test's own on a free loopback port: each request's body (read
// as JSON) is answered with the body `reply` makes of it, framed. `recorded` keeps the bodies.
class KeyHolderServer {
public:
  using Replier = std::function<std::string(const json& request)>;
  explicit KeyHolderServer(Replier reply, std::shared_ptr<const LinkTls> tls)
      : tls_(std::move(tls)), reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeyHolderServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port = 0;
  std::vector<json> recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

private:
  struct Conn {
    Conn(asio::io_context& io, asio::ssl::context& c) : stream(io, c) {}
    asio::ssl::stream<asio::ip::tcp::socket> stream;
    FrameReader reader;
    std::array<char, 16384> chunk{};
    std::string out;
  };
  void accept() {
    auto c = std::make_shared<Conn>(io_, *tls_->server);
    acceptor_.async_accept(c->stream.next_layer(), [this, c](const std::error_code& ec) {
      if (ec) return;
      c->stream.async_handshake(asio::ssl::stream_base::server, [this, c](const std::error_code& hec) {
        if (!hec) read(c);
      });
      accept();
    });
  }
  void read(std::shared_ptr<Conn> c) {
    c->stream.async_read_some(asio::buffer(c->chunk), [this, c](const std::error_code& ec, std::size_t n) {
      if (n > 0 && c->reader.feed(std::string_view(c->chunk.data(), n)) == FrameReader::State::Done) {
        auto body = c->reader.take_body();
        auto parsed = base::parse_json_text(body, AppError::Kind::RenderFarm);
        json request = parsed ? std::move(parsed->value) : json();
        {
          std::lock_guard lock(mu_);
          recorded_.push_back(request);
        }
        c->out = frame_message(reply_(request));
        asio::async_write(c->stream, asio::buffer(c->out), [c](const std::error_code&, std::size_t) {
          std::error_code ignored;
          c->stream.next_layer().close(ignored);
        });
        return;
      }
      if (!ec && c->reader.state() == FrameReader::State::NeedMore) read(c);
    });
  }
  std::shared_ptr<const LinkTls> tls_;
  Replier reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<json> recorded_;
};

// A plain TCP server that accepts and then does what `serve` does with each connection's
// descriptor (on its own thread), counting the connections.
class RawServer {
public:
  using Serve = std::function<void(int fd)>;
  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        {
          std::lock_guard lock(mu_);
          accepted_.push_back(c);
        }
        serve_(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : accepted_) ::close(c);
  }
  std::size_t accepted() {
    std::lock_guard lock(mu_);
    return accepted_.size();
  }
  std::uint16_t port = 0;

private:
  Serve serve_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

}  // namespace holvex::render_farm::testing
