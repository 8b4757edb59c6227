#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "base/runtime.hpp"
#include "render_farm/channel.hpp"
#include "render_farm/link_peers.hpp"
#include "render_farm/listener.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace holvex::render_farm {
namespace {

using namespace ::holvex::render_farm::testing;

constexpr const char* kKey = "set-key-of-the-farm";

// The link key is scrypt (N 2^15, r 8, p 1) of the cluster key, salted with a fixed label and
// the cluster name, as OpenSSL's own command derives it: every station derives the same key.
TEST(LinkChannelTest, TheKeyIsScryptOfTheClusterKeyUnderTheClusterName) {
  ::holvex::test::TempDir dir;
  const auto key = derive_link_key(kKey, "holvex-farm");
  ASSERT_TRUE(key);
  const std::string salt = "holvex farm link key v3\nholvex-farm";
  std::string salt_hex;
  for (unsigned char c : salt) salt_hex += fmt::format("{:02x}", c);
  const auto out = dir.path() / "kdf.txt";
  const std::string cmd = fmt::format(
      "openssl kdf -keylen 32 -kdfopt pass:{} -kdfopt hexsalt:{} -kdfopt n:32768 -kdfopt r:8 -kdfopt p:1 SCRYPT > {}",
      kKey, salt_hex, out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string want = ::holvex::test::read_file(out);
  std::erase_if(want, [](char c) { return c == ':' || c == '\n'; });
  std::string got;
  for (unsigned char c : *key) got += fmt::format("{:02X}", c);
  EXPECT_EQ(got, want);
  EXPECT_NE(*derive_link_key(kKey, "another-farm"), *key) << "the cluster name salts the key";
  EXPECT_NE(*derive_link_key("set-key-of-the-farn", "holvex-farm"), *key);
}

// A message is read as it arrives: a header line of this version announcing at most the bound,
// then that many bytes. Room is taken from the budget only as the body comes, so a header
// announcing 16 MiB pins nothing.
TEST(LinkChannelTest, AFrameIsReadAsItArrives) {
  const struct {
    const char* name;
    std::string bytes;
    FrameReader::State state;
    const char* error;
  } cases[] = {
      {"a whole message", "{\"v\":3,\"len\":2}\n{}", FrameReader::State::Done, ""},
      {"a header alone", "{\"v\":3,\"len\":2}\n", FrameReader::State::NeedMore, ""},
      {"no version", "{\"len\":2}\n{}", FrameReader::State::Refused,
       "a message of an earlier farm protocol, this station version 3; upgrade every station of the farm together"},
      {"version 2", "{\"v\":2,\"len\":2}\n{}", FrameReader::State::Refused,
       "a message of farm protocol version 2, this station version 3; upgrade every station of the farm together"},
      {"no length", "{\"v\":3}\n{}", FrameReader::State::Refused, "a malformed header line"},
      {"not JSON", "hello\n", FrameReader::State::Refused, "a malformed header line"},
      {"past 16 MiB", "{\"v\":3,\"len\":16777217}\n", FrameReader::State::Refused,
       "a message of 16777217 bytes, past the bound"},
      {"a header line past its bound", std::string(300, ' ') + "\n", FrameReader::State::Refused,
       "a header line past its bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader r;
    EXPECT_EQ(r.feed(c.bytes), c.state);
    EXPECT_EQ(r.error(), c.error);
  }
  // One byte at a time, and what follows the message is left.
  {
    FrameReader r;
    const std::string bytes = "{\"v\":3,\"len\":7}\n{\"a\":1}EXTRA";
    std::size_t at = 0;
    while (r.state() == FrameReader::State::NeedMore) {
      std::size_t used = 0;
      r.feed(std::string_view(bytes).substr(at, 1), &used);
      at += used;
    }
    EXPECT_EQ(r.take_body(), "{\"a\":1}");
    EXPECT_EQ(bytes.substr(at), "EXTRA");
  }
  auto budget = std::make_shared<BodyBudget>(1024);
  {
    FrameReader big(budget);
    EXPECT_EQ(big.feed("{\"v\":3,\"len\":16777216}\n"), FrameReader::State::NeedMore);
    EXPECT_EQ(budget->used(), 0u) << "an announced length takes no room";
    EXPECT_EQ(big.feed(std::string(600, 'x')), FrameReader::State::NeedMore);
    EXPECT_EQ(budget->used(), 600u);
    EXPECT_EQ(big.feed(std::string(600, 'x')), FrameReader::State::Refused);
    EXPECT_EQ(big.error(), "a message while those being read take all of their 0 MiB");
    EXPECT_EQ(budget->used(), 0u);
    FrameReader small(budget);
    EXPECT_EQ(small.feed("{\"v\":3,\"len\":2}\n{}"), FrameReader::State::Done);
    EXPECT_EQ(budget->used(), 2u);
    EXPECT_EQ(small.take_body(), "{}");
    EXPECT_EQ(budget->used(), 0u);
    FrameReader left(budget);
    left.feed("{\"v\":3,\"len\":100}\n" + std::string(50, 'y'));
    EXPECT_EQ(budget->used(), 50u);
  }
  EXPECT_EQ(budget->used(), 0u) << "a reader given up gives its room back";
}

// A certificate-only TLS server on loopback (no pre-shared key): what a keyless host that
// speaks TLS answers with.
struct CertificateServer {
  ::holvex::test::TempDir dir;
  std::shared_ptr<asio::ssl::context> ctx;
  std::unique_ptr<RawServer> raw;
  std::uint16_t port = 0;
  CertificateServer() {
    const auto key = dir.path() / "k.pem", cert = dir.path() / "c.pem";
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} -subj /CN=x "
        "-days 1 2>/dev/null",
        key.string(), cert.string());
    if (std::system(cmd.c_str()) != 0) return;
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(cert.string());
    ctx->use_private_key_file(key.string(), asio::ssl::context::pem);
    raw = std::make_unique<RawServer>([ctx = ctx](int fd) {
      std::thread([ctx, fd] {
        asio::io_context io;
        asio::ssl::stream<asio::ip::tcp::socket> s(io, *ctx);
        std::error_code ec;
        s.next_layer().assign(asio::ip::tcp::v4(), ::dup(fd), ec);
        s.handshake(asio::ssl::stream_base::server, ec);
        char b[4096];
        (void)s.read_some(asio::buffer(b), ec);
        std::error_code ignored;
        s.next_layer().close(ignored);
      }).detach();
    });
    port = raw->port;
  }
};

// Only a peer deriving the same key completes a handshake: another key, another cluster name,
// no key at all (plain TLS), a certificate in place of the key, or a line in clear text from an
// earlier protocol's station all fail, and none of them is answered.
TEST(LinkChannelTest, OnlyAPeerWithTheKeyCompletesAHandshake) {
  ::holvex::test::LogCapture log("holvex_lib::render_farm::coordinator");
  base::Runtime runtime(2, 2);
  std::atomic<int> answered{0};
  std::vector<std::string> verified;
  std::mutex mu;
  auto listener = Listener::start(
      runtime.io(), 0, tls_of(kKey), {},
      [&](std::string body, const std::string&) -> std::optional<std::string> {
        ++answered;
        return body;
      },
      [&](const std::string& ip) {
        std::lock_guard lock(mu);
        verified.push_back(ip);
      });
  ASSERT_TRUE(listener) << listener.error().message();
  const auto port = (*listener)->port();
  auto echo = exchange(*tls_of(kKey), "127.0.0.1", port, "{\"a\":1}");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "{\"a\":1}");
  EXPECT_EQ(verified, std::vector<std::string>{"127.0.0.1"});

  const struct {
    const char* name;
    std::shared_ptr<const LinkTls> tls;
  } keyless[] = {
      {"another key", tls_of("another-key-of-16")},
      {"another cluster", tls_of(kKey, "another-farm")},
  };
  for (const auto& k : keyless) {
    SCOPED_TRACE(k.name);
    auto r = exchange(*k.tls, "127.0.0.1", port, "{\"a\":1}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "Render farm error: the handshake failed, the other end does not hold this cluster key"))
        << r.error().message();
  }
  {
    // Plain TLS, as any client would speak it.
    asio::io_context io;
    asio::ssl::context plain(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, plain);
    std::error_code ec;
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec);
    s.handshake(asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec) << "a handshake without the key";
  }
  {
    // An earlier protocol's station sends its line in clear text.
    const int fd = connect_from("127.0.0.2", port);
    const std::string line = R"({"body":{"v":2,"from":"w1","ctr":1,"len":2,"mac":"00"},"sig":"00"})" "\n{}";
    ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(verified.size(), 1u);
  EXPECT_TRUE(::holvex::test::eventually([&] {
    return log.has("Refused a farm connection from 127.0.0.2: a line in clear text, as a station of an earlier "
                   "farm protocol sends; this station speaks version 3: upgrade every station of the farm together");
  }));
  // A worker facing a server that shows a certificate instead of the key.
  CertificateServer cert;
  ASSERT_NE(cert.port, 0) << "openssl could not make a certificate";
  auto r = exchange(*tls_of(kKey), "127.0.0.1", cert.port, "{\"a\":1}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Render farm error: the handshake failed")) << r.error().message();
  (*listener)->stop();
}

}  // namespace
}  // namespace holvex::render_farm
