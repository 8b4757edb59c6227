/*
 * Accepts farm connections and carries each through one request and one reply. An accepted socket
 * gets a slot, then its first byte is looked at, the TLS handshake runs, the framed body is read,
 * the answer callback turns it into a reply, and the connection closes. The listener and its
 * connections share one Core with the slots, the body budget and the refusal log. The acceptor and
 * its timers run on one strand and each connection on its own, so state used by several of them
 * sits behind a mutex. Pending handlers hold the owning pointers: a connection lives until its
 * last handler is gone, and only then does its destructor give the slot back.
 */
#include "render_farm/listener.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "render_farm/log_limit.hpp"

namespace holvex::render_farm {

namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;

auto log() { return base::log::logger("holvex_lib::render_farm::coordinator"); }

// A first byte that opens a TLS handshake record; an earlier protocol's station opens with "{".
constexpr unsigned char kHandshakeRecord = 0x16;

// Each address's refusals: the first of a window is logged, the others counted, and the count
// logged when the window has passed.
class RefusalLog {
public:
  explicit RefusalLog(std::chrono::milliseconds window) : limit_(window) {}

  void refused(const std::string& ip, std::string_view why) {
    auto admitted = limit_.admit(ip);
    if (!admitted) return;
    const auto& [key, earlier] = *admitted;
    const std::string who = key == AddressLogLimit::kOthers ? ip + " (one of many addresses)" : ip;
    // A count is there only when this refusal opens a new window and lines of the last one were
    // left out. Five refusals in one window give one line at once; the other four are named either
    // here, by the next refusal after the window, or by flush, never by both, since each way
    // resets the count.
    if (earlier)
      log()->warn("Refused a farm connection from {}: {} ({} more from this address were not logged)", who, why,
                  earlier);
    else log()->warn("Refused a farm connection from {}: {}", who, why);
  }

  // Logs the count of each address whose window has passed; everything when `all`.
  void flush(bool all) {
    for (const auto& [ip, n] : limit_.take_counts(all))
      log()->warn("Refused {} more farm connections from {} that were not logged", n,
                  ip == AddressLogLimit::kOthers ? std::string("other addresses") : ip);
  }

private:
  AddressLogLimit limit_;
};

struct Connection;

// Who holds a slot. Ids grow with time, so the smallest is the oldest.
class Slots {
public:
  // The quarter is rounded down but kept at one or more: 256 slots allow 64 unverified
  // connections, and 3 slots allow 1. With a limit of 0, admit would answer Full to everyone, as
  // every connection starts unverified.
  Slots(std::size_t max, std::size_t per_address) : max_(max), max_unverified_(std::max<std::size_t>(1, max / 4)),
                                                      per_address_(per_address) {}
  enum class Admit { Yes, TooManyFromAddress, Full };
  // What admit hands back so that the caller can log and close the connection after the lock is
  // released.
  struct Evicted {
    std::weak_ptr<Connection> connection;
    std::string ip;
  };

  // The address's own share is checked first, so an address at its limit pushes nobody out. With
  // 200 verified and 56 unverified connections in 256 slots, one unverified one makes way; with
  // 256 verified the answer is Full. An evicted slot is free at once, before its connection has
  // closed.
  Admit admit(const std::string& ip, std::weak_ptr<Connection> c, std::uint64_t& id, std::vector<Evicted>& evicted) {
    std::lock_guard lock(mu_);
    if (count(per_ip_, ip) >= per_address_) return Admit::TooManyFromAddress;
    while (unverified_ >= max_unverified_ || held_.size() >= max_) {
      // Never an established key holder's: only unverified connections make way.
      if (unverified_ == 0) return Admit::Full;
      const std::uint64_t victim = oldest_unverified_of_busiest();
      auto& h = held_.at(victim);
      // Copied out before forget, which erases the entry that h refers to.
      evicted.push_back({h.connection, h.ip});
      forget(victim);
    }
    id = next_id_++;
    held_.emplace(id, Held{ip, false, std::move(c)});
    ++per_ip_[ip];
    ++unverified_per_ip_[ip];
    ++unverified_;
    return Admit::Yes;
  }

  void verified(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = held_.find(id);
    // An evicted connection may still finish its handshake before its close runs. Its id is no
    // longer held, so the counts stay as they are.
    if (it == held_.end() || it->second.verified) return;
    it->second.verified = true;
    --unverified_;
    decrement(unverified_per_ip_, it->second.ip);
  }

  void release(std::uint64_t id) {
    std::lock_guard lock(mu_);
    // Harmless for an id already evicted, and for id 0, which a connection has when it was never
    // admitted.
    forget(id);
  }

  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  std::size_t unverified() const {
    std::lock_guard lock(mu_);
    return unverified_;
  }

private:
  struct Held {
    std::string ip;
    bool verified = false;
    // Weak, because the connection owns the Core that owns these slots. A strong pointer would
    // close the circle, and the destructor that releases the slot would never run.
    std::weak_ptr<Connection> connection;
  };
  static std::size_t count(const std::map<std::string, std::size_t>& m, const std::string& ip) {
    auto it = m.find(ip);
    return it == m.end() ? 0 : it->second;
  }
  static void decrement(std::map<std::string, std::size_t>& m, const std::string& ip) {
    // An entry is erased at zero, so the maps hold only addresses that have a connection now.
    if (auto it = m.find(ip); it != m.end() && --it->second == 0) m.erase(it);
  }
  void forget(std::uint64_t id) {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    if (!it->second.verified) {
      --unverified_;
      decrement(unverified_per_ip_, it->second.ip);
    }
    decrement(per_ip_, it->second.ip);
    // Erased last: the calls above read the address out of this very entry.
    held_.erase(it);
  }
  // Many connections from one address do not push out the one of another; among addresses
  // holding as many, the oldest connection goes (an order of addresses would let a host that
  // picks them push out the same worker's handshake every time).
  std::uint64_t oldest_unverified_of_busiest() const {
    // If address A holds unverified ids 3 and 7 and address B holds id 1, the most is 2 and id 3
    // is chosen, though id 1 is older. The map is ordered by id, so the first match is the oldest.
    std::size_t most = 0;
    for (const auto& [ip, n] : unverified_per_ip_) most = std::max(most, n);
    for (const auto& [id, h] : held_)
      if (!h.verified && count(unverified_per_ip_, h.ip) == most) return id;
    // Not reached as long as the caller has checked that an unverified connection exists, as admit
    // does.
    return held_.begin()->first;
  }

  std::size_t max_;
  std::size_t max_unverified_;
  std::size_t per_address_;
  // Guards every count and map below. Admission comes from the listener's strand, while verified
  // and release come from the connections' strands or wherever the last pointer is dropped.
  mutable std::mutex mu_;
  // Starts at 1, which leaves 0 to mean no slot.
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Held> held_;
  std::map<std::string, std::size_t> per_ip_;
  std::map<std::string, std::size_t> unverified_per_ip_;
  std::size_t unverified_ = 0;
};

// Owned jointly by the listener and every connection, so connections still being answered keep
// their TLS context, callbacks and slots after the listener is gone. The io_context is held by
// reference and must outlive them all.
struct Core {
  Core(asio::io_context& io, std::shared_ptr<const LinkTls> tls, ListenerOptions o, AnswerFn answer,
       VerifiedFn verified)
      : io(io), tls(std::move(tls)), options(o), answer(std::move(answer)), on_verified(std::move(verified)),
        slots(o.max_connections, o.max_per_address), budget(std::make_shared<BodyBudget>(o.body_budget)),
        refusals(o.refusal_log_window) {}
  asio::io_context& io;
  std::shared_ptr<const LinkTls> tls;
  ListenerOptions options;
  AnswerFn answer;
  VerifiedFn on_verified;
  Slots slots;
  std::shared_ptr<BodyBudget> budget;
  RefusalLog refusals;
};

// Each step starts the next from its completion handler, and each handler holds a shared pointer
// to the connection. Apart from the constructor and a close before start, its methods must run on
// the strand its socket was made with.
struct Connection : std::enable_shared_from_this<Connection> {
  // The member core is a copy, not a move: the reader is initialised after it and still reads the
  // budget through the parameter.
  Connection(tcp::socket s, std::shared_ptr<Core> core, std::string ip)
      : stream(std::move(s), *core->tls->server), timer(stream.get_executor()), core(core), ip(std::move(ip)),
        reader(core->budget) {}
  ~Connection() { core->slots.release(id); }

  TlsStream stream;
  asio::steady_timer timer;
  std::shared_ptr<Core> core;
  std::string ip;
  std::uint64_t id = 0;
  FrameReader reader;
  std::array<char, 16 * 1024> chunk{};
  // A member because the asynchronous write only refers to these bytes; they must stay in place
  // until it completes.
  std::string reply;

  // There is one deadline at a time. Setting a new expiry cancels a wait still pending, whose
  // handler then gets an error and does not close the connection.
  void arm(std::chrono::milliseconds d) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->close();
    });
  }

  void start() {
    arm(core->options.first_line_deadline);
    // Looked at before any TLS: a line in clear text is named, not fed to the handshake.
    stream.next_layer().async_wait(tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
      if (ec) return self->close();
      unsigned char first = 0;
      std::error_code pe;
      // Peeking leaves the byte in the socket, so the handshake still reads its record from the
      // start.
      const auto n = self->stream.next_layer().receive(asio::buffer(&first, 1), tcp::socket::message_peek, pe);
      if (pe || n == 0) return self->close();
      if (first != kHandshakeRecord)
        return self->refuse(first == '{' ? fmt::format("a line in clear text, as a station of an earlier farm "
                                                       "protocol sends; this station speaks version {}: upgrade "
                                                       "every station of the farm together",
                                                       kFarmProtocol)
                                         : std::string("not a farm link handshake"));
      self->handshake();
    });
  }

  void handshake() {
    stream.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](const std::error_code& ec) {
      if (ec)
        return self->refuse(fmt::format("the handshake failed, it does not hold the cluster key ({})", ec.message()));
      // A completed handshake is not enough: the slot turns verified, and so can no longer be
      // evicted, only after this check.
      if (!handshake_used_link_key(self->stream.native_handle()))
        return self->refuse("the handshake did not use the cluster key");
      self->core->slots.verified(self->id);
      // The callback is optional and empty by default; calling an empty std::function would throw.
      if (self->core->on_verified) self->core->on_verified(self->ip);
      self->read();
    });
  }

  void read() {
    stream.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      // Taken before feeding, so the read that completes the header can be told apart. The
      // deadline is renewed at that one moment only; a peer that sends its body a byte at a time
      // does not gain time with each byte.
      const bool had_header = self->reader.has_header();
      // Received bytes are fed before the error is looked at, so a request completed by the last
      // read is answered even if that read also reports an error.
      if (n > 0) {
        const auto s = self->reader.feed(std::string_view(self->chunk.data(), n));
        if (s == FrameReader::State::Done) return self->answer();
        if (s == FrameReader::State::Refused) return self->refuse("a key holder sent " + self->reader.error());
        if (!had_header && self->reader.has_header()) self->arm(self->core->options.body_deadline);
      }
      if (ec) return self->close();
      self->read();
    });
  }

  void answer() {
    // The callback runs right here and may take long. Without the cancel, a deadline passing
    // meanwhile would close the connection before its reply is sent.
    timer.cancel();
    auto r = core->answer(reader.take_body(), ip);
    if (!r) return close();
    reply = frame_message(*r);
    // One deadline covers both the write of the reply and the TLS shutdown after it, so a peer
    // that stops reading cannot hold the slot for longer.
    arm(core->options.body_deadline);
    asio::async_write(stream, asio::buffer(reply), [self = shared_from_this()](const std::error_code& ec, std::size_t) {
      if (ec) return self->close();
      // The reply is whole; the close is said within TLS, bounded by the deadline.
      self->stream.async_shutdown([self](const std::error_code&) { self->close(); });
    });
  }

  void refuse(std::string why) {
    core->refusals.refused(ip, why);
    close();
  }

  // May run several times, as errors are ignored. Closing the socket makes its pending operations
  // complete with an error; their handlers come back here, then let go of their pointers, which
  // ends the connection.
  void close() {
    std::error_code ignored;
    timer.cancel();
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close(ignored);
  }
};

// The pending accept and the flush timer hold shared pointers to the listener, so dropping the
// pointer that start returned does not end it; stop does.
class TcpListener : public Listener, public std::enable_shared_from_this<TcpListener> {
public:
  TcpListener(asio::io_context& io, std::shared_ptr<Core> core)
      : io_(io), acceptor_(asio::make_strand(io)), pause_(acceptor_.get_executor()), flush_(acceptor_.get_executor()),
        core_(std::move(core)) {}

  // Each step runs only if those before it succeeded, so the first error is the one reported. The
  // port is read back from the socket because port 0 lets the system choose one.
  Result<void> open(std::uint16_t port) {
    std::error_code ec;
    const tcp::endpoint ep(tcp::v4(), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return fail(AppError::RenderFarm("{}", ec.message()));
    return {};
  }

  // Kept apart from the constructor because the handlers need shared_from_this, which works only
  // once a shared pointer owns the object.
  void begin() {
    accept();
    schedule_flush();
  }

  void stop() override {
    // Set before the post, so a handler already queued on the strand sees it and does not accept
    // or schedule again. The acceptor itself closes a little later, on its strand, and stop does
    // not wait for that.
    stopped_.store(true);
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->acceptor_.close(ignored);
      self->pause_.cancel();
      self->flush_.cancel();
      self->core_->refusals.flush(true);
    });
  }
  std::uint16_t port() const override { return port_; }
  std::size_t connections() const override { return core_->slots.held(); }
  std::size_t unverified() const override { return core_->slots.unverified(); }
  std::size_t body_bytes() const override { return core_->budget->used(); }

private:
  // Ticks once a window, while an address's window starts with its first refusal. With a window of
  // 60 s, a refusal 10 s after a tick is only 50 s old at the next one, so its count may wait for
  // the tick after that, 110 s from the refusal.
  void schedule_flush() {
    flush_.expires_after(core_->options.refusal_log_window);
    flush_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec || self->stopped_.load()) return;
      self->core_->refusals.flush(false);
      self->schedule_flush();
    });
  }

  void accept() {
    // Each connection gets a strand of its own: its deadline and its reads end it from the
    // runtime's several threads, and a socket must not be closed from two at once.
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](const std::error_code& ec,
                                                                               tcp::socket s) {
      if (self->stopped_.load() || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors (or any other passing error): the listener stays, and tries again
        // once connections have had a moment to end.
        const bool descriptors = ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
        const auto wait = std::chrono::milliseconds(descriptors ? 100 : 10);
        if (self->error_log_.due())
          log()->warn("Farm link cannot accept a connection: {}; accepting again in {} ms", ec.message(), wait.count());
        self->pause_.expires_after(wait);
        self->pause_.async_wait([self](const std::error_code& e) {
          if (!e && !self->stopped_.load()) self->accept();
        });
        return;
      }
      self->admit(std::move(s));
      self->accept();
    });
  }

  void admit(tcp::socket s) {
    std::error_code pe;
    // Fails if the peer has already gone. The address then stays empty, and all such connections
    // count as one address.
    const auto ep = s.remote_endpoint(pe);
    std::string ip = pe ? std::string() : ep.address().to_string();
    std::shared_ptr<Connection> c;
    try {
      // Caught below because an exception leaving this handler would pass out of the io_context's
      // run and skip the next accept. The socket closes when its owner is destroyed.
      c = std::make_shared<Connection>(std::move(s), core_, ip);
    } catch (const std::exception& e) {
      // The TLS state of a connection could not be made (out of memory): refused like a flood.
      core_->refusals.refused(ip, fmt::format("no room for its TLS state ({})", e.what()));
      return;
    }
    std::vector<Slots::Evicted> evicted;
    const auto verdict = core_->slots.admit(ip, c, c->id, evicted);
    for (auto& e : evicted) {
      core_->refusals.refused(e.ip, "an unverified connection closed for a newer one");
      // Closed on the victim's own strand, where its handlers run. The lock gives null if the
      // connection has already ended by itself.
      if (auto v = e.connection.lock()) asio::post(v->stream.get_executor(), [v] { v->close(); });
    }
    if (verdict != Slots::Admit::Yes) {
      core_->refusals.refused(ip, verdict == Slots::Admit::TooManyFromAddress ? "too many open connections from it"
                                                                              : "too many open connections");
      // Called directly, without a post: the connection was never started and has no slot, so
      // nothing else can be using its socket.
      c->close();
      return;
    }
    // Started on its own strand: its deadline may fire before the first read is set up.
    asio::post(c->stream.get_executor(), [c] { c->start(); });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer pause_;
  asio::steady_timer flush_;
  std::shared_ptr<Core> core_;
  // Set by whichever thread calls stop and read on the strand, hence atomic.
  std::atomic<bool> stopped_{false};
  std::uint16_t port_ = 0;
  RateLimited error_log_;
};

}  // namespace

Result<std::shared_ptr<Listener>> Listener::start(asio::io_context& io, std::uint16_t port,
                                                  std::shared_ptr<const LinkTls> tls, ListenerOptions options,
                                                  AnswerFn answer, VerifiedFn verified) {
  auto core = std::make_shared<Core>(io, std::move(tls), options, std::move(answer), std::move(verified));
  auto l = std::make_shared<TcpListener>(io, std::move(core));
  // The port is bound before the first accept is set up, so a port in use is known to the caller
  // at once.
  HOLVEX_TRY_VOID(l->open(port));
  l->begin();
  return std::shared_ptr<Listener>(std::move(l));
}

}  // namespace holvex::render_farm
