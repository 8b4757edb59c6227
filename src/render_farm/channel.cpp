/*
 * Carries a request and its reply between farm stations over TLS 1.3, with a key derived from the
 * cluster key in place of certificates. The derived key goes into a server and a client context;
 * an exchange then connects, shakes hands, sends one framed message and gathers the reply through
 * FrameReader. Probing uses the same handshake just to learn which address answers. Both test that
 * the link key was really used before they report the other end as verified.
 */
#include "render_farm/channel.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "base/json_reader.hpp"
#include "base/util.hpp"

namespace holvex::render_farm {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// The salt's label: a key derived for another use of the same passphrase differs.
constexpr std::string_view kSaltLabel = "holvex farm link key v3\n";
// N = 2^15, r = 8, p = 1: 32 MiB of memory and about 0.1 s of one core.
constexpr std::uint64_t kScryptN = 1u << 15;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// scrypt needs about 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB. Doubling N would pass this
// ceiling by a little and make the derivation fail, so the two have to be raised together.
constexpr std::uint64_t kScryptMaxMem = 64u * 1024 * 1024;

// The one identity both ends name; the key behind it is what proves membership.
constexpr unsigned char kIdentity[] = "holvex farm link";
// Leaves out the terminating zero: 16 bytes are sent and compared.
constexpr std::size_t kIdentityLength = sizeof kIdentity - 1;
// TLS_AES_128_GCM_SHA256: the pre-shared key is bound to SHA-256.
constexpr unsigned char kPskSuite[] = {0x13, 0x01};
// Both suites use SHA-256, the hash the key is bound to; a SHA-384 suite could not be used with
// it.
constexpr const char* kSuites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

// Where a context keeps its link key: an index of our own (Asio keeps its verify callback in the
// context's app data).
int key_index() {
  // Set up once, on first use, and shared by all contexts. OpenSSL answers -1 on failure, which
  // configure tests for.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Wraps the context's link key in a new session for one handshake. The caller owns it until a
// callback hands it to OpenSSL through its `session` argument; null means that no key can be
// offered.
SSL_SESSION* link_session(SSL* ssl) {
  const auto* key = static_cast<const LinkKey*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), key_index()));
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
  if (!key || !cipher) return nullptr;
  SSL_SESSION* s = SSL_SESSION_new();
  if (!s) return nullptr;
  // OpenSSL takes the hash from the session's cipher and accepts the session for TLS 1.3 only, so
  // key, cipher and version must all be set.
  if (SSL_SESSION_set1_master_key(s, key->data(), key->size()) != 1 || SSL_SESSION_set_cipher(s, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(s);
    return nullptr;
  }
  return s;
}

int find_link_session(SSL* ssl, const unsigned char* identity, std::size_t length, SSL_SESSION** session) {
  *session = nullptr;
  // Another identity gets no key: with no certificate to fall back on, its handshake fails.
  if (length == kIdentityLength && std::memcmp(identity, kIdentity, length) == 0) *session = link_session(ssl);
  // 1 with a null session means "identity unknown"; 0 would report an error in the callback
  // itself.
  return 1;
}

// The client's side of the key: names the identity and hands over the session. Without a session
// it still returns 1, and OpenSSL goes on without a key; certificate verification or the later
// link key test then ends the attempt.
int use_link_session(SSL* ssl, const EVP_MD* md, const unsigned char** identity, std::size_t* length,
                     SSL_SESSION** session) {
  *session = nullptr;
  SSL_SESSION* s = link_session(ssl);
  if (!s) return 1;
  // Asked again after a retry for another hash: the key is bound to SHA-256 only.
  if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s))) {
    // Ownership passes to OpenSSL only through `*session`, so a session that is not handed over is
    // freed here.
    SSL_SESSION_free(s);
    return 1;
  }
  *session = s;
  *identity = kIdentity;
  *length = kIdentityLength;
  return 1;
}

// Sets up one context for the link. The context keeps a pointer to `key` and no copy, so `key`
// must stay in place for as long as the context is used.
Result<void> configure(asio::ssl::context& ctx, const LinkKey& key, bool server) {
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(c, kSuites) != 1)
    return fail(AppError::RenderFarm("The farm link's TLS settings were refused by OpenSSL"));
  // Nothing outlives a connection: no tickets, no cache, no early data.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  // In TLS 1.3 the no-ticket option alone still allows tickets backed by server state; a count of
  // zero stops those too. A resumed session would also look like a use of the link key in
  // handshake_used_link_key.
  SSL_CTX_set_num_tickets(c, 0);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_max_early_data(c, 0);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (key_index() < 0 || SSL_CTX_set_ex_data(c, key_index(), const_cast<LinkKey*>(&key)) != 1)
    return fail(AppError::RenderFarm("The farm link's TLS settings were refused by OpenSSL"));
  if (server) {
    SSL_CTX_set_psk_find_session_callback(c, find_link_session);
  } else {
    SSL_CTX_set_psk_use_session_callback(c, use_link_session);
    // No trust anchors: a server that answers with a certificate instead of the key fails.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  }
  return {};
}

std::string tls_reason(const std::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return ec.message();
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "closed by the other end";
  return ec.message();
}

// The address to connect to: a numeric one as it is, a name looked up (stations advertise
// their addresses, so this is rare).
Result<tcp::endpoint> endpoint_of(const std::string& host, std::uint16_t port) {
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(address, port);
  asio::io_context io;
  tcp::resolver resolver(io);
  // A blocking lookup, done before exchange starts its deadline. Only the first address found is
  // used.
  auto found = resolver.resolve(host, std::to_string(port), ec);
  if (ec || found.empty()) return fail(AppError::RenderFarm("{}", ec ? ec.message() : "no address"));
  return found.begin()->endpoint();
}

// Optional members tell a missing value from zero: without `v` the message counts as an earlier
// protocol, without `len` as malformed.
struct FrameHeader {
  std::optional<std::int64_t> v;
  std::optional<std::uint64_t> len;
};
inline auto json_record(std::type_identity<FrameHeader>) {
  return base::json_record_desc("FrameHeader", base::json_field("v", &FrameHeader::v),
                                base::json_field("len", &FrameHeader::len));
}

}  // namespace

// The cluster name is part of the salt, so one passphrase gives different keys in differently
// named clusters. Both ends must pass the same bytes for both arguments.
Result<LinkKey> derive_link_key(std::string_view cluster_key, std::string_view cluster_name) {
  const std::string salt = std::string(kSaltLabel) + std::string(cluster_name);
  LinkKey key{};
  if (EVP_PBE_scrypt(cluster_key.data(), cluster_key.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), kScryptN, kScryptR, kScryptP, kScryptMaxMem, key.data(), key.size()) != 1)
    return fail(AppError::RenderFarm("The farm link's key could not be derived from the cluster key"));
  return key;
}

Result<std::shared_ptr<const LinkTls>> make_link_tls(const LinkKey& key) {
  auto tls = std::make_shared<LinkTls>();
  // Copied before the contexts are configured, because both will point at this copy. It lives in
  // the same shared object as they do.
  tls->key = key;
  try {
    tls->server = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->client = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return fail(AppError::RenderFarm("The farm link's TLS context could not be made: {}", e.what()));
  }
  HOLVEX_TRY_VOID(configure(*tls->server, tls->key, true));
  HOLVEX_TRY_VOID(configure(*tls->client, tls->key, false));
  return std::shared_ptr<const LinkTls>(std::move(tls));
}

// To be asked after the handshake. OpenSSL reports a pre-shared key as a reused session, and such
// a handshake brings no certificate; with tickets and cache off, the link key is what remains to
// explain a reuse.
bool handshake_used_link_key(void* ssl_native_handle) {
  auto* ssl = static_cast<SSL*>(ssl_native_handle);
  return ssl && SSL_version(ssl) == TLS1_3_VERSION && SSL_session_reused(ssl) == 1 &&
         SSL_get0_peer_certificate(ssl) == nullptr;
}

// ---- Budget and frames ----

bool BodyBudget::take(std::size_t n) {
  std::size_t now = used_.load();
  do {
    // Written as a subtraction so that the sum cannot overflow: with a limit of 100, 70 in use and
    // 40 asked, 70 > 60 refuses. A failed exchange reloads `now`, so the bound is tested again
    // against what other readers took meanwhile.
    if (n > limit_ || now > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(now, now + n));
  return true;
}

// Callers give back exactly what they took; more would wrap the unsigned counter.
void BodyBudget::give(std::size_t n) { used_.fetch_sub(n); }

// Returns the share of a message abandoned halfway. After refuse or take_body `held_` is 0, so
// nothing is given back twice.
FrameReader::~FrameReader() {
  if (budget_ && held_) budget_->give(held_);
}

// Ends the reading for good and frees memory and budget at once, without waiting for the reader to
// be destroyed.
FrameReader::State FrameReader::refuse(std::string why) {
  error_ = std::move(why);
  body_.clear();
  body_.shrink_to_fit();
  if (budget_ && held_) budget_->give(held_);
  held_ = 0;
  return state_ = State::Refused;
}

// Accepts a message in pieces of any size: first the header line, then `length_` bytes of body.
// `used`, when given, tells how many bytes were consumed, so those past the end of the message
// remain the caller's. Once Done or Refused, it consumes nothing more.
FrameReader::State FrameReader::feed(std::string_view bytes, std::size_t* used) {
  std::size_t i = 0;
  const auto done = [&](State s) {
    if (used) *used = i;
    return s;
  };
  if (state_ != State::NeedMore) return done(state_);
  if (!header_done_) {
    const auto nl = bytes.find('\n');
    const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // Tested before appending, so a peer that never sends a newline cannot grow the line past the
    // bound. The newline counts toward it.
    if (line_.size() + take > kMaxHeaderLine) return done(refuse("a header line past its bound"));
    line_.append(bytes.substr(0, take));
    i = take;
    if (nl == std::string_view::npos) return done(State::NeedMore);
    auto h = base::read_json_text<FrameHeader>(std::string_view(line_).substr(0, line_.size() - 1),
                                               {AppError::Kind::RenderFarm});
    if (!h) return done(refuse("a malformed header line"));
    // The version is judged before the length, so a message of another protocol gets the upgrade
    // text even when it has no `len`.
    if (!h->v) return done(refuse("a message of " + version_mismatch_text("")));
    if (*h->v != kFarmProtocol) return done(refuse("a message of " + version_mismatch_text(std::to_string(*h->v))));
    if (!h->len) return done(refuse("a malformed header line"));
    if (*h->len > kMaxBody) return done(refuse(fmt::format("a message of {} bytes, past the bound", *h->len)));
    length_ = static_cast<std::size_t>(*h->len);
    header_done_ = true;
    line_.clear();
    line_.shrink_to_fit();
  }
  // With 5 bytes missing and 8 at hand, 5 are taken and 3 left. A length of 0 takes nothing and is
  // Done straight after its header.
  const std::size_t take = std::min(length_ - body_.size(), bytes.size() - i);
  // For a body of 300 KiB arriving in 64 KiB pieces, `held_` goes through 64, 128, 256 and 300
  // KiB. Only the increase is asked of the budget.
  if (body_.size() + take > held_) {
    // Room grows with what arrived, never to what a header announced.
    const std::size_t want = std::min(length_, std::max(body_.size() + take, held_ * 2));
    if (budget_ && !budget_->take(want - held_))
      return done(refuse(fmt::format("a message while those being read take all of their {} MiB", budget_->limit() >> 20)));
    held_ = want;
    body_.reserve(held_);
  }
  body_.append(bytes.substr(i, take));
  i += take;
  if (body_.size() == length_) state_ = State::Done;
  return done(state_);
}

// Meant for a reader that is Done. The share goes back although the text lives on with the caller:
// the budget covers messages being read, not those being handled.
std::string FrameReader::take_body() {
  std::string out = std::move(body_);
  body_ = {};
  if (budget_ && held_) budget_->give(held_);
  held_ = 0;
  return out;
}

// `len` counts the bytes after the newline, so the body "hi" is announced with 2.
std::string frame_message(std::string_view body) {
  return fmt::format("{{\"v\":{},\"len\":{}}}\n", kFarmProtocol, body.size()) + std::string(body);
}

std::string version_mismatch_text(std::string_view theirs) {
  if (theirs.empty())
    return fmt::format("an earlier farm protocol, this station version {}; upgrade every station of the farm together",
                       kFarmProtocol);
  return fmt::format("farm protocol version {}, this station version {}; upgrade every station of the farm together",
                     theirs, kFarmProtocol);
}

// ---- The worker's side ----

Result<std::string> exchange(const LinkTls& tls, const std::string& host, std::uint16_t port,
                             std::string_view request_body, const ExchangeOptions& options) {
  HOLVEX_TRY(const auto ep, endpoint_of(host, port));
  // Run by this thread alone, so the handlers can refer to the locals here. Those still waiting at
  // the deadline are destroyed with it and never called.
  asio::io_context io;
  TlsStream stream(io, *tls.client);
  const std::string request = frame_message(request_body);
  FrameReader reply;
  std::array<char, 64 * 1024> chunk{};
  std::optional<std::string> error;
  std::function<void()> read_more = [&] {
    stream.async_read_some(asio::buffer(chunk), [&](const std::error_code& ec, std::size_t n) {
      // Bytes are fed before `ec` is looked at, so a reply completed by this read counts even if
      // an error came with it.
      if (n > 0) {
        const auto s = reply.feed(std::string_view(chunk.data(), n));
        if (s == FrameReader::State::Done) return;
        if (s == FrameReader::State::Refused) return void(error = "the coordinator sent " + reply.error());
      }
      if (ec) return void(error = reply.has_header() || n > 0 ? "the reply was cut off: " + tls_reason(ec)
                                                                : "closed without a reply");
      // Starting another read keeps run_for going; each handler that returns without starting
      // anything lets it end early.
      read_more();
    });
  };
  stream.next_layer().async_connect(ep, [&](const std::error_code& ec) {
    if (ec) return void(error = ec.message());
    stream.async_handshake(asio::ssl::stream_base::client, [&](const std::error_code& hec) {
      if (hec) return void(error = "the handshake failed, the other end does not hold this cluster key (" +
                                    tls_reason(hec) + ")");
      // A completed handshake is not enough: the request is sent and on_verified called only once
      // the key is known to have been used.
      if (!handshake_used_link_key(stream.native_handle()))
        return void(error = "the other end answered without the cluster key");
      if (options.on_verified) options.on_verified(ep.address().to_string());
      asio::async_write(stream, asio::buffer(request), [&](const std::error_code& wec, std::size_t) {
        if (wec) return void(error = tls_reason(wec));
        read_more();
      });
    });
  });
  // One deadline for connecting, handshake, sending and reply together.
  io.run_for(options.deadline);
  std::error_code ignored;
  stream.next_layer().close(ignored);
  // The reader's state alone decides success. If neither a reply nor an error was noted, time ran
  // out.
  if (reply.state() == FrameReader::State::Done) return reply.take_body();
  return fail(AppError::RenderFarm("{}", error.value_or("no reply in time")));
}

std::optional<std::size_t> probe_side_by_side(const LinkTls& tls, const std::vector<ProbeTarget>& targets,
                                              std::chrono::milliseconds deadline, bool wait_for_first,
                                              const std::function<void(const std::string& address)>& on_verified) {
  enum class Outcome { Pending, Answered, Failed };
  asio::io_context io;
  std::vector<std::unique_ptr<TlsStream>> streams;
  std::vector<Outcome> outcome(targets.size(), Outcome::Pending);
  std::optional<std::size_t> chosen;
  // The first is waited for when asked (the one followed last); of the others, the first to
  // answer is taken at once.
  const auto decide = [&] {
    if (wait_for_first && !outcome.empty()) {
      if (outcome[0] == Outcome::Pending) return;
      if (outcome[0] == Outcome::Answered) {
        chosen = 0;
        return io.stop();
      }
    }
    // Reached when the first target is not waited for or has failed. Outcomes Failed, Pending,
    // Answered choose index 2; with nothing answered or pending, the loop stops without a choice.
    bool pending = false;
    for (std::size_t i = 0; i < outcome.size(); ++i) {
      if (outcome[i] == Outcome::Answered) {
        chosen = i;
        return io.stop();
      }
      pending = pending || outcome[i] == Outcome::Pending;
    }
    if (!pending) io.stop();
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Held by pointer, so the reference the handlers keep stays valid while the vector grows.
    streams.push_back(std::make_unique<TlsStream>(io, *tls.client));
    // Only an address is tried: a name to look up would hold the others back.
    std::error_code aec;
    const auto address = asio::ip::make_address(targets[i].host, aec);
    if (aec) {
      outcome[i] = Outcome::Failed;
      continue;
    }
    const std::optional<tcp::endpoint> ep = tcp::endpoint(address, targets[i].port);
    auto& s = *streams.back();
    // The index and address are captured by value, because the handler runs after this pass of the
    // loop has ended.
    s.next_layer().async_connect(*ep, [&, i, address = ep->address().to_string()](const std::error_code& ec) {
      if (ec) {
        outcome[i] = Outcome::Failed;
        return decide();
      }
      s.async_handshake(asio::ssl::stream_base::client, [&, i, address](const std::error_code& hec) {
        const bool ok = !hec && handshake_used_link_key(s.native_handle());
        outcome[i] = ok ? Outcome::Answered : Outcome::Failed;
        // Called for each target whose handshake proves the key before the loop stops, whether or
        // not it is chosen.
        if (ok && on_verified) on_verified(address);
        decide();
      });
    });
  }
  if (!targets.empty()) {
    // Needed when no host was a numeric address: all have failed, no handler will ever run, and
    // this call stops the loop before any waiting.
    decide();
    if (!io.stopped()) io.run_for(deadline);
  }
  for (auto& s : streams) {
    std::error_code ignored;
    s->next_layer().close(ignored);
  }
  return chosen;
}

}  // namespace holvex::render_farm
