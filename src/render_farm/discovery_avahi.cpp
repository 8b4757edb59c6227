// The DNS-SD responder of the program: the Avahi daemon, reached over the system D-Bus with
// libavahi-client on a threaded poll of its own.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/log.hpp"
#include "render_farm/discovery.hpp"

namespace holvex::render_farm {

namespace {

// Advertises one service through the Avahi daemon and turns what the daemon reports about its
// peers into events on a shared queue. start() must come first; registering and browsing then wait
// until the daemon runs, and update_txt() needs a registered service. Avahi's callbacks run on the
// poll's thread under the poll lock, and the public calls take that same lock before they touch
// the service fields they share with the callbacks. shutdown() stops the thread before it frees
// what the callbacks use, then ends the queue.
constexpr const char* kAvahiType = "_holvex._tcp";

// A null or empty name stays empty instead of becoming ".", so it still reads as unknown;
// "studio-7.local" becomes "studio-7.local.".
std::string with_dot(const char* name) {
  std::string s = name ? name : "";
  if (!s.empty() && s.back() != '.') s += '.';
  return s;
}

// Each call returns the new head of the list, so l must be reassigned. The caller owns the result
// and frees it; an empty TxtList gives null, Avahi's empty list.
AvahiStringList* to_strlst(const TxtList& txt) {
  AvahiStringList* l = nullptr;
  for (const auto& [k, v] : txt) l = avahi_string_list_add_pair(l, k.c_str(), v.c_str());
  return l;
}

class AvahiBackend : public DiscoveryBackend, public std::enable_shared_from_this<AvahiBackend> {
public:
  ~AvahiBackend() override { (void)shutdown(); }

  BackendResult start() override {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return std::unexpected(std::string("Failed to create the event loop"));
    int error = 0;
    // With no flags set, creation fails at once when the daemon is not there, rather than waiting
    // for it to appear.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), &AvahiBackend::on_client,
                               this, &error);
    if (!client_) {
      avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      return std::unexpected(std::string(avahi_strerror(error)));
    }
    // The thread starts last, so client_ is already set when callbacks run on it. If starting
    // fails, poll_ and client_ stay set and shutdown() or the destructor frees them.
    if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected(std::string("Failed to start the event loop"));
    return {};
  }

  std::string daemon_host_name() override {
    if (!client_) return {};
    Locked l(poll_);
    return with_dot(avahi_client_get_host_name_fqdn(client_));
  }

  BackendResult register_service(const ServiceRecord& record) override {
    // Wait before taking the poll lock: on_client needs the poll's thread to report the running
    // state, and holding the lock here would block it until the wait timed out.
    if (!wait_running()) return std::unexpected(std::string("The daemon is not running"));
    Locked l(poll_);
    name_ = record.instance_name;
    host_ = record.host_name;
    // Kept without the final dot, the form in which on_client gets the daemon's name; otherwise
    // the two would differ at every comparison.
    if (!host_.empty() && host_.back() == '.') host_.pop_back();
    port_ = record.port;
    txt_ = record.txt;
    group_ = avahi_entry_group_new(client_, &AvahiBackend::on_group, this);
    if (!group_) return std::unexpected(error_text());
    return publish(group_);
  }

  BackendResult update_txt(const TxtList& txt) override {
    Locked l(poll_);
    if (!group_) return std::unexpected(std::string("Nothing is registered"));
    // Stored before the daemon is asked, so a later publish() after a collision carries the newest
    // items, not those from registration.
    txt_ = txt;
    AvahiStringList* s = to_strlst(txt);
    const int r = avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                              static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                                              kAvahiType, nullptr, s);
    avahi_string_list_free(s);
    if (r < 0) return std::unexpected(std::string(avahi_strerror(r)));
    return {};
  }

  BackendResult browse(std::shared_ptr<BrowseQueue> queue) override {
    if (!wait_running()) return std::unexpected(std::string("The daemon is not running"));
    Locked l(poll_);
    queue_ = std::move(queue);
    // Peers are browsed and resolved over IPv4, while this station's own service is published for
    // every protocol.
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kAvahiType, nullptr,
                                         static_cast<AvahiLookupFlags>(0), &AvahiBackend::on_browse, this);
    if (!browser_) return std::unexpected(error_text());
    return {};
  }

  // The thread is stopped without holding the poll lock, since stopping waits for it to finish.
  // Resolvers, browser and group go before the client, because avahi_client_free frees whatever
  // still hangs on it and would leave these pointers dangling. The poll goes last, as the client
  // uses it. A second call, such as the destructor's, returns at the null poll_.
  BackendResult shutdown() override {
    if (!poll_) return {};
    avahi_threaded_poll_stop(poll_);
    for (auto& [key, r] : resolvers_) avahi_service_resolver_free(r);
    resolvers_.clear();
    if (browser_) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    if (group_) avahi_entry_group_free(group_);
    group_ = nullptr;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    if (queue_) queue_->end();
    queue_.reset();
    return {};
  }

private:
  // Holds the poll lock for a scope. With a null poll it does nothing, so update_txt() before
  // start() or after shutdown() still reaches its own check of group_.
  struct Locked {
    explicit Locked(AvahiThreadedPoll* p) : p(p) {
      if (p) avahi_threaded_poll_lock(p);
    }
    ~Locked() {
      if (p) avahi_threaded_poll_unlock(p);
    }
    AvahiThreadedPoll* p;
  };
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string>;

  // Reads the client's latest error, so call it straight after the failed call and with the poll
  // lock still held.
  std::string error_text() const { return avahi_strerror(avahi_client_errno(client_)); }

  // Waits at most ten seconds; a client failure ends the wait early and gives false, as does a
  // timeout in any other state.
  bool wait_running() {
    std::unique_lock lock(state_mu_);
    state_cv_.wait_for(lock, std::chrono::seconds(10),
                       [&] { return state_ == AVAHI_CLIENT_S_RUNNING || state_ == AVAHI_CLIENT_FAILURE; });
    return state_ == AVAHI_CLIENT_S_RUNNING;
  }

  // Runs on the poll's thread with its lock held (or inside avahi_client_new, before client_ is
  // set). Another host answering for this host's name makes the daemon take another: the
  // service, still pointing at the old name, would then lead every station to that host.
  static void on_client(AvahiClient* client, AvahiClientState state, void* ud) {
    auto* self = static_cast<AvahiBackend*>(ud);
    {
      std::lock_guard lock(self->state_mu_);
      self->state_ = state;
    }
    self->state_cv_.notify_all();
    if (state == AVAHI_CLIENT_FAILURE && self->queue_) self->queue_->end();
    // No group yet means nothing is advertised, so there is nothing to withdraw or put back.
    if (!self->group_) return;
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
      // Emptying the group withdraws the service; republish_ makes the next running state add it
      // again. A running state with no withdrawal before it adds nothing, so the service is not
      // added twice.
      avahi_entry_group_reset(self->group_);
      self->republish_ = true;
    } else if (state == AVAHI_CLIENT_S_RUNNING && std::exchange(self->republish_, false)) {
      const char* now = avahi_client_get_host_name_fqdn(client);
      const std::string host = now ? now : "";
      const auto log = base::log::logger("holvex_lib::render_farm::discovery");
      // If host_ is "studio-7.local" and the daemon now answers as "studio-7-2.local", the new
      // name is stored before publish() reads it. An empty answer keeps the old name.
      if (!host.empty() && host != self->host_) {
        log->warn("Another host on the network claims the mDNS host name {}: advertising on {}", self->host_, host);
        self->host_ = host;
      }
      if (auto r = self->publish(self->group_); !r) log->warn("mDNS advertising as {} failed: {}", self->name_, r.error());
    }
  }

  // Adds the service as it stands to an empty group and commits it; the poll's lock is held.
  BackendResult publish(AvahiEntryGroup* group) {
    AvahiStringList* txt = to_strlst(txt_);
    int r = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                 static_cast<AvahiPublishFlags>(0), name_.c_str(), kAvahiType, nullptr,
                                                 host_.c_str(), port_, txt);
    avahi_string_list_free(txt);
    if (r < 0) return std::unexpected(std::string(avahi_strerror(r)));
    // Success means the daemon accepted the group, not that the name is free: a clash with another
    // host is reported later, through on_group.
    if ((r = avahi_entry_group_commit(group)) < 0) return std::unexpected(std::string(avahi_strerror(r)));
    return {};
  }

  // Runs on the poll's thread with its lock held. Another host answering for the service's name
  // (a station of the same name, or one that claims every name it hears) makes the daemon
  // withdraw the advert: left so, this station is gone from the network until it restarts.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* ud) {
    auto* self = static_cast<AvahiBackend*>(ud);
    const auto log = base::log::logger("holvex_lib::render_farm::discovery");
    if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      log->warn("mDNS advertising of {} failed: {}", self->name_,
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      return;
    }
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    char* next = avahi_alternative_service_name(self->name_.c_str());
    if (!next) return;
    // The new name is copied into name_ before next is freed. It stays there, so later
    // update_txt() calls address the renamed service; "holvex-farm-1a2b3c4d" becomes
    // "holvex-farm-1a2b3c4d #2".
    const std::string claimed = std::exchange(self->name_, next);
    avahi_free(next);
    log->warn("Another host on the network claims the mDNS name {}: advertising as {}", claimed, self->name_);
    // publish() expects an empty group, and the entry under the claimed name is still in it.
    avahi_entry_group_reset(group);
    if (auto r = self->publish(group); !r) log->warn("mDNS advertising as {} failed: {}", self->name_, r.error());
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* ud) {
    auto* self = static_cast<AvahiBackend*>(ud);
    // Built exactly as in on_resolve, so a removal names the same service as the resolution before
    // it.
    const std::string fullname = fmt::format("{}.{}.{}.", name ? name : "", type ? type : "", domain ? domain : "");
    // A service heard on two interfaces has two keys with one fullname, and so two resolvers.
    const Key key{iface, proto, fullname};
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        if (self->resolvers_.contains(key)) break;
        // Kept open until the service goes: a TXT change arrives as a new resolution.
        auto* r = avahi_service_resolver_new(self->client_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                             static_cast<AvahiLookupFlags>(0), &AvahiBackend::on_resolve, self);
        // A resolver that could not be created is left out of the map, so a later report of the
        // service tries again.
        if (r) self->resolvers_[key] = r;
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        if (auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
          avahi_service_resolver_free(it->second);
          self->resolvers_.erase(it);
        }
        // One report for the name once it has gone from every interface.
        bool still = false;
        // For a service heard on two interfaces, losing the first leaves the other key and sends
        // nothing; losing the second sends the removal.
        for (const auto& [k, r] : self->resolvers_)
          if (std::get<2>(k) == fullname) still = true;
        if (!still) {
          // Without this, a service that came back unchanged would match its old signature and be
          // dropped, though its removal was already reported.
          self->last_.erase(fullname);
          BrowseEvent e;
          e.kind = BrowseEvent::Kind::Removed;
          e.fullname = fullname;
          if (self->queue_) self->queue_->push(std::move(e));
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        if (self->queue_) self->queue_->end();
        break;
      default: break;
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char* name,
                         const char* type, const char* domain, const char* host_name, const AvahiAddress* address,
                         uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* ud) {
    // A failed resolution sends nothing and keeps the last signature; the resolver stays open for
    // a later answer.
    if (event != AVAHI_RESOLVER_FOUND) return;
    auto* self = static_cast<AvahiBackend*>(ud);
    BrowseEvent e;
    e.kind = BrowseEvent::Kind::Resolved;
    e.fullname = fmt::format("{}.{}.{}.", name ? name : "", type ? type : "", domain ? domain : "");
    e.host_name = with_dot(host_name);
    if (address) {
      char buf[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(buf, sizeof buf, address);
      e.addresses.emplace_back(buf);
    }
    e.port = port;
    for (AvahiStringList* i = txt; i; i = avahi_string_list_get_next(i)) {
      char* k = nullptr;
      char* v = nullptr;
      size_t vlen = 0;
      if (avahi_string_list_get_pair(i, &k, &v, &vlen) < 0) continue;
      // An item "role" gives no value, "role=" an empty one. The length is passed along so that a
      // value containing a zero byte is not cut short. Both strings are copies that must be freed
      // here.
      e.txt.emplace_back(k ? k : "", v ? std::optional<std::string>(std::string(v, vlen)) : std::nullopt);
      avahi_free(k);
      avahi_free(v);
    }
    // The same resolution on another interface says nothing new.
    std::string sig = fmt::format("{}|{}|{}", e.host_name, e.port, e.addresses.empty() ? "" : e.addresses[0]);
    // TXT items are part of the signature, so a change in the advertised ingests passes the check
    // below even when host, port and address are the same.
    for (const auto& [k, v] : e.txt) sig += "|" + k + "=" + v.value_or("");
    if (auto it = self->last_.find(e.fullname); it != self->last_.end() && it->second == sig) return;
    self->last_[e.fullname] = sig;
    if (self->queue_) self->queue_->push(std::move(e));
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  // Owns one open resolver per interface, protocol and name, until the service goes or shutdown()
  // runs.
  std::map<Key, AvahiServiceResolver*> resolvers_;
  // Signature of the last resolution pushed for each fullname, shared by all its interfaces.
  std::map<std::string, std::string> last_;
  std::shared_ptr<BrowseQueue> queue_;
  // What publish() advertises now; after a collision either may differ from the record passed to
  // register_service().
  std::string name_, host_;
  TxtList txt_;
  // The daemon is establishing its host name again: the service goes back once it runs.
  bool republish_ = false;
  std::uint16_t port_ = 0;
  // Guards state_ alone, apart from the poll lock, so wait_running() can sleep while the poll's
  // thread works.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
};

}  // namespace

std::shared_ptr<DiscoveryBackend> avahi_backend() { return std::make_shared<AvahiBackend>(); }

}  // namespace holvex::render_farm
