/*
 * Advertises this station over mDNS and keeps track of the other stations found there. The backend
 * pushes browse events into a BrowseQueue; run_lan_discovery takes them out one at a time, parses
 * them, and passes each station to LanPeers, then to the lan_instances table, then to the
 * listeners of events. LanPeers bounds how many stations from unproven addresses are held, and
 * answers from other threads under its own mutex. This station's ingest claims travel the other
 * way: a change of locks wakes the loop, which puts the new list into the TXT record. On leaving,
 * the loop detaches its queue before it clears the flags that let another start.
 */
#include "render_farm/discovery.hpp"

#include <algorithm>
#include <set>

#include "base/events.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "db/database.hpp"
#include "db/record.hpp"
#include "platform/hostname.hpp"
#include "render_farm/events.hpp"
#include "render_farm/ingest_lock.hpp"
#include "render_farm/log_limit.hpp"

namespace holvex::render_farm {

namespace {
auto farm_log() { return base::log::logger("holvex_lib::render_farm"); }
auto discovery_log() { return base::log::logger("holvex_lib::render_farm::discovery"); }
}  // namespace

// ---- Queue ----

void BrowseQueue::push(BrowseEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Notified after the lock is released, so a woken thread does not run straight into a held
  // mutex.
  cv_.notify_all();
}

// Events already queued are still handed out; pop_for reports Ended only once the queue is empty.
void BrowseQueue::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// Takes its turn in the same queue, so events pushed earlier are handled before it.
void BrowseQueue::wake() {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Wake;
  push(std::move(e));
}

// Waits until there is an event, the end or the timeout; the condition is tested again at each
// wake-up, so a spurious one does not return early.
BrowseQueue::Wait BrowseQueue::pop_for(std::chrono::milliseconds timeout, BrowseEvent& out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !events_.empty() || ended_; });
  if (!events_.empty()) {
    out = std::move(events_.front());
    events_.pop_front();
    return Wait::Event;
  }
  return ended_ ? Wait::Ended : Wait::Timeout;
}

// ---- Names and records ----

std::string mdns_host_name(std::string_view computer_name) {
  // " Studio1 " becomes "Studio1.local.", and a name of nothing but blanks or dots becomes
  // "localhost.local.". Blanks go first, so a dot that stood before them is found at the end.
  std::string name = base::utf8_lossy(computer_name);
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && blank(static_cast<unsigned char>(name.back()))) name.pop_back();
  std::size_t start = 0;
  while (start < name.size() && blank(static_cast<unsigned char>(name[start]))) ++start;
  name.erase(0, start);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return "localhost.local.";
  // Closing dots are gone by now, so "edit.local" and "edit.local." both come out as "edit.local."
  // and the suffix is not doubled.
  if (name.ends_with(".local")) return name + ".";
  return name + ".local.";
}

// Cluster "studio" and id "1234567890ab" give "studio-12345678"; an id shorter than eight is used
// whole. The full id is in the TXT record.
std::string farm_instance_name(std::string_view cluster_name, std::string_view instance_id) {
  return fmt::format("{}-{}", cluster_name, instance_id.substr(0, std::min<std::size_t>(8, instance_id.size())));
}

// Each item costs a length byte, the key, the equals sign and the value: port=80 takes 1 + 4 + 1 +
// 2 = 8 bytes.
std::size_t txt_record_bytes(const TxtList& txt) {
  std::size_t n = 0;
  for (const auto& [k, v] : txt) n += 1 + k.size() + 1 + v.size();
  return n;
}

TxtList farm_txt(std::string_view instance_id, std::string_view cluster_name, std::uint16_t port,
                 std::string_view role, const std::vector<std::string>& active_ingests) {
  TxtList txt = {{"instance_id", std::string(instance_id)},
                 {"cluster_name", std::string(cluster_name)},
                 {"port", std::to_string(port)},
                 {"role", std::string(role)},
                 {"farm_protocol", std::to_string(kFarmProtocol)},
                 {"active_ingests", ""}};
  // Number of the list item being filled, 0 while there is none. The next key is always one
  // higher, so the numbers have no gap, which the reader relies on.
  std::size_t item = 0;
  std::size_t count = 0;
  for (const auto& a : active_ingests) {
    if (count == kMaxIngestLocks) break;
    const std::string key = fmt::format("active_ingests_{}", item + 1);
    // One TXT string holds at most 255 bytes, as a single byte gives its length. With claims of 16
    // characters, active_ingests_1 takes 14 of them (254 bytes) and the 15th opens
    // active_ingests_2. The test of `item` keeps the first claim out of the plain active_ingests
    // item.
    const bool fits_item = item > 0 && txt.back().first.size() + 1 + txt.back().second.size() + 1 + a.size() <= 255;
    // A claim of 16 characters adds 17 bytes when joined to an item, and 34 when it opens one with
    // a key of 16.
    const std::size_t grows = fits_item ? 1 + a.size() : 1 + key.size() + 1 + a.size();
    // Tested before the claim is added, so claims cannot bring the record up to
    // kMaxTxtRecordBytes; the rest of the list is left out.
    if (txt_record_bytes(txt) + grows >= kMaxTxtRecordBytes) break;
    if (fits_item) {
      txt.back().second += "," + a;
    } else {
      if (key.size() + 1 + a.size() > 255) break;
      txt.emplace_back(key, a);
      ++item;
    }
    ++count;
  }
  return txt;
}

std::optional<DiscoveredInstance> parse_resolved_instance(const BrowseEvent& e) {
  // Tells three cases apart: a missing key gives nullopt, a key without a value or with invalid
  // UTF-8 gives an empty text, and otherwise the value is returned. Of two equal keys the first
  // counts.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : e.txt)
      if (k == key) {
        if (!v || !base::is_valid_utf8(*v)) return std::string();
        return *v;
      }
    return std::nullopt;
  };
  auto id = value("instance_id"), cluster = value("cluster_name"), role = value("role");
  // All three keys must be there for the advertisement to count as a station, though their values
  // may be empty.
  if (!id || !cluster || !role) return std::nullopt;
  DiscoveredInstance d;
  d.instance_id = *id;
  d.cluster_name = *cluster;
  d.role = *role;
  d.hostname = e.host_name;
  // Only the first address is kept. The port below comes from the event itself, not from the TXT
  // item of that name.
  d.ip_address = e.addresses.empty() ? std::string() : e.addresses.front();
  d.port = e.port;
  // Left without a value when the item is missing, which speaks_ours treats as another version.
  d.farm_protocol = value("farm_protocol");
  // `active_ingests` as an earlier station wrote it, then the numbered items in order.
  std::vector<std::string> lists;
  if (auto ingests = value("active_ingests")) lists.push_back(*ingests);
  // Ends at the first missing number: with items 1, 2 and 4, the fourth is not read.
  for (std::size_t i = 1;; ++i) {
    auto more = value(fmt::format("active_ingests_{}", i));
    if (!more) break;
    lists.push_back(*more);
  }
  // Shared by all the lists, so a claim repeated in another item is kept once, at its first place.
  std::set<std::string> seen;
  for (const auto& ingests : lists) {
    std::size_t from = 0;
    // For "a,,b" the pieces are "a", an empty one that is skipped, and "b". After the last piece
    // `comma` equals the size, so `from` passes it and the loop ends; an empty list ends after one
    // round.
    while (from <= ingests.size()) {
      const std::size_t comma = std::min(ingests.find(',', from), ingests.size());
      if (comma > from) {
        std::string one = ingests.substr(from, comma - from);
        if (seen.insert(one).second) d.active_ingests.push_back(std::move(one));
      }
      from = comma + 1;
    }
  }
  return d;
}

namespace {

std::string protocol_mismatch(const DiscoveredInstance& d) {
  // The peer's text, quoted and cut short: it comes from the network.
  const std::string theirs = d.farm_protocol
                                 ? "farm protocol version " + to_json_text(json(d.farm_protocol->substr(0, 16)))
                                 : std::string("an earlier farm protocol");
  return fmt::format("{} ({}) speaks {}, this station version {}; upgrade every station of the farm together",
                     d.hostname, d.role, theirs, kFarmProtocol);
}

// Compared as text, so "03" does not match 3, and neither does a missing version.
bool speaks_ours(const DiscoveredInstance& d) {
  return d.farm_protocol && *d.farm_protocol == std::to_string(kFarmProtocol);
}

}  // namespace

// The caller keeps `warned` between calls, so a coordinator left out is named once for as long as
// that set lives.
std::vector<DiscoveredInstance> same_protocol(const std::vector<DiscoveredInstance>& coordinators,
                                              std::set<std::string>& warned) {
  std::vector<DiscoveredInstance> out;
  for (const auto& c : coordinators) {
    if (speaks_ours(c)) {
      out.push_back(c);
      continue;
    }
    if (warned.insert(c.instance_id).second) discovery_log()->warn("Not following {}", protocol_mismatch(c));
  }
  return out;
}

// Both the claims this station sends and the lookup in claim_for are cut here, so the two compare
// equal. A fingerprint of 16 characters or fewer stays whole.
std::string ingest_claim_prefix(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, std::min<std::size_t>(16, fingerprint.size())));
}

// ---- Peers ----

LanPeers::Taken LanPeers::resolved(const std::string& fullname, const DiscoveredInstance& d) {
  std::lock_guard lock(mu_);
  Taken taken;
  // Only a new name from an unproven address has to find room. Renewals and proven hosts pass even
  // when the table is full.
  if (!peers_.contains(fullname) && !proven_.contains(d.ip_address)) {
    // The newcomer counts for its own address, so a host that floods the table pushes out its own
    // entries. If the limit were 6, with five entries from X and one from Y, a newcomer from Y
    // would cost X its oldest.
    std::map<std::string, std::size_t> per_address{{d.ip_address, 1}};
    std::size_t unproven = 0;
    for (const auto& [name, p] : peers_)
      if (!proven_.contains(p.instance.ip_address)) {
        ++unproven;
        ++per_address[p.instance.ip_address];
      }
    if (unproven >= kMaxUnprovenInstances) {
      std::string busiest;
      std::size_t most = 0;
      for (const auto& [address, n] : per_address)
        if (n > most) {
          most = n;
          busiest = address;
        }
      std::optional<std::string> oldest;
      for (const auto& [name, p] : peers_)
        if (p.instance.ip_address == busiest && !proven_.contains(busiest) &&
            (!oldest || order_[name] < order_[*oldest]))
          oldest = name;
      // Comes about when each unproven address has one entry and the newcomer's sorts first: its
      // own address is then the busiest but has nothing to give up, so the newcomer is passed
      // over.
      if (!oldest) {
        taken.kept = false;
        return taken;
      }
      // The id is read before the entry is erased; the caller needs it to delete the row.
      taken.pushed_out.push_back(peers_[*oldest].instance.instance_id);
      peers_.erase(*oldest);
      order_.erase(*oldest);
    }
  }
  // A renewal keeps its first number, so advertising again does not make an entry younger when the
  // oldest is looked for.
  if (!order_.contains(fullname)) order_[fullname] = next_order_++;
  auto& p = peers_[fullname];
  p.fullname = fullname;
  p.instance = d;
  // Built anew from the current list: a claim still advertised keeps its first time, and one
  // withdrawn is forgotten, so it gets a new time if it comes back.
  std::map<std::string, std::string> seen;
  const std::string now = base::now_utc_rfc3339();
  for (const auto& a : d.active_ingests) {
    auto it = p.first_seen.find(a);
    seen[a] = it != p.first_seen.end() ? it->second : now;
  }
  p.first_seen = std::move(seen);
  return taken;
}

// Gives nullopt for a name not in the table, such as one passed over or pushed out. The address
// stays proven, as that belongs to the host and not to the advertisement.
std::optional<DiscoveredInstance> LanPeers::removed(const std::string& fullname) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(fullname);
  if (it == peers_.end()) return std::nullopt;
  auto gone = std::move(it->second.instance);
  peers_.erase(it);
  order_.erase(fullname);
  return gone;
}

void LanPeers::handshake_completed(const std::string& address) {
  std::lock_guard lock(mu_);
  // Key holders only reach here; the bound keeps a long-running station's memory in check.
  if (!proven_.contains(address) && proven_.size() >= 4096) proven_.erase(proven_.begin());
  proven_.insert(address);
}

std::vector<std::string> LanPeers::proven_addresses() const {
  std::lock_guard lock(mu_);
  return {proven_.begin(), proven_.end()};
}

bool LanPeers::proven(const std::string& address) const {
  std::lock_guard lock(mu_);
  return proven_.contains(address);
}

// The fingerprint is cut to the advertised length before the search. If two peers claim it, the
// one whose full name sorts first is returned.
std::optional<LanPeers::Claim> LanPeers::claim_for(std::string_view fingerprint) const {
  const std::string prefix = ingest_claim_prefix(fingerprint);
  if (prefix.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [name, p] : peers_) {
    auto it = p.first_seen.find(prefix);
    if (it != p.first_seen.end()) return Claim{p.instance.instance_id, p.instance.hostname, it->second};
  }
  return std::nullopt;
}

std::vector<LanPeers::Peer> LanPeers::peers() const {
  std::lock_guard lock(mu_);
  std::vector<Peer> out;
  for (const auto& [name, p] : peers_) out.push_back(p);
  return out;
}

// The protocol version is not looked at here; same_protocol does that on the list returned.
std::vector<DiscoveredInstance> LanPeers::coordinators_of(std::string_view cluster_name) const {
  std::lock_guard lock(mu_);
  std::vector<DiscoveredInstance> out;
  for (const auto& [name, p] : peers_)
    if (p.instance.role == "coordinator" && p.instance.cluster_name == cluster_name) out.push_back(p.instance);
  return out;
}

void LanPeers::attach(std::shared_ptr<BrowseQueue> q) {
  std::lock_guard lock(mu_);
  queue_ = std::move(q);
}

// Only the loop whose queue is still attached may clear the table, so one that ends late does not
// wipe what its successor found. Proven addresses outlast the loop.
void LanPeers::detach(const std::shared_ptr<BrowseQueue>& q) {
  std::lock_guard lock(mu_);
  if (queue_ != q) return;
  queue_.reset();
  peers_.clear();
  order_.clear();
}

// The queue is woken after mu_ is released, so the two mutexes are not held together. With no loop
// attached nothing happens; a loop started later reads the claims at its start.
void LanPeers::own_locks_changed() {
  std::shared_ptr<BrowseQueue> q;
  {
    std::lock_guard lock(mu_);
    q = queue_;
  }
  if (q) q->wake();
}

// ---- The loop ----

namespace {

std::vector<std::string> own_claims(const DiscoveryParams& p) {
  std::vector<std::string> out;
  if (!p.db) return out;
  IngestLockService locks(p.db, p.instance_id, std::string());
  if (auto fps = locks.own_fingerprints())
    for (const auto& fp : *fps) out.push_back(ingest_claim_prefix(fp));
  return out;
}

// While an error stands here, the loop retries the update on timeouts; nullopt clears it and ends
// the retries.
void set_advertise_error(const DiscoveryParams& p, std::optional<std::string> error) {
  if (!p.advertise_error) return;
  std::unique_lock lock(p.advertise_error->mu);
  p.advertise_error->value = std::move(error);
}

}  // namespace

// Blocks its thread until the stop flag is set, the queue ends or a start step fails. The backend,
// both flags and the role must be given; the database, peers, events and error slot may be null.
void run_lan_discovery(DiscoveryParams p) {
  auto& backend = *p.backend;
  // Set once the service is registered, and tells the end of the function that the backend has to
  // be shut down.
  bool active = false;
  std::shared_ptr<BrowseQueue> queue;
  std::vector<std::string> advertised = own_claims(p);
  std::set<std::string> mismatched;
  RateLimited passed_over_log;
  // A few lines a minute for each host that never proved the key: a station coming and going
  // is named, a flood of advertisements is not.
  AddressLogLimit unproven_log(std::chrono::minutes(1), 8);
  auto stop_requested = [&] { return p.discovery_stop->load(); };

  // Wrapped in a lambda so that each return inside it still reaches the clearing of the role and
  // the flags below.
  [&] {
    // Advertise.
    if (auto r = backend.start(); !r) {
      farm_log()->error("Failed to start mDNS advertising: Internal error: Failed to create mDNS daemon: {}", r.error());
      return;
    }
    const std::string host = mdns_host_name(platform::host_name());
    if (const std::string daemon = backend.daemon_host_name(); !daemon.empty() && daemon != host)
      discovery_log()->warn("mDNS host name {} differs from the responder's {}", host, daemon);
    ServiceRecord record{farm_instance_name(p.cluster_name, p.instance_id), host, p.port,
                         farm_txt(p.instance_id, p.cluster_name, p.port, p.role, advertised)};
    // `active` is still false here, so a failure must shut the started backend down itself.
    if (auto r = backend.register_service(record); !r) {
      farm_log()->error("Failed to start mDNS advertising: Internal error: Failed to register mDNS service: {}",
                        r.error());
      (void)backend.shutdown();
      return;
    }
    active = true;
    discovery_log()->info("mDNS advertising started for {} on port {}", record.instance_name, p.port);
    // Browse.
    queue = std::make_shared<BrowseQueue>();
    if (auto r = backend.browse(queue); !r) {
      farm_log()->error("Failed to start mDNS browsing: Internal error: Failed to browse mDNS: {}", r.error());
      return;
    }
    discovery_log()->info("mDNS browsing started for {}", kServiceType);
    if (p.peers) p.peers->attach(queue);
    farm_log()->info("mDNS discovery active for cluster '{}' as '{}'", p.cluster_name, p.role);
    auto next_retry = std::chrono::steady_clock::now();
    while (!stop_requested()) {
      BrowseEvent e;
      // The wait of one second bounds how long a stop goes unnoticed when nothing arrives.
      const auto w = queue->pop_for(std::chrono::seconds(1), e);
      if (w == BrowseQueue::Wait::Ended) return;
      if (w == BrowseQueue::Wait::Timeout) {
        // After a failed change the loop tries again every ten seconds, as if woken.
        if (!p.advertise_error || !p.advertise_error->copy() || std::chrono::steady_clock::now() < next_retry) continue;
        e.kind = BrowseEvent::Kind::Wake;
      }
      if (e.kind == BrowseEvent::Kind::Wake) {
        // Moved on before the attempt, so after a failure the timeouts do not try again each
        // second.
        next_retry = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto now = own_claims(p);
        if (now != advertised) {
          // The last good advertisement stays until a change is taken; the next change retries.
          if (auto r = backend.update_txt(farm_txt(p.instance_id, p.cluster_name, p.port, p.role, now)); !r) {
            discovery_log()->warn("Failed to update the mDNS TXT record: {}", r.error());
            set_advertise_error(p, r.error());
          } else {
            // Changed only when the responder took the update. After a failure the lists still
            // differ, and that difference is what makes the retry send again.
            advertised = std::move(now);
            set_advertise_error(p, std::nullopt);
          }
        }
      } else if (e.kind == BrowseEvent::Kind::Resolved) {
        auto d = parse_resolved_instance(e);
        // Browsing also finds this station's own advertisement, which is recognised by its id.
        if (!d || d->instance_id == p.instance_id) continue;
        if (p.peers) {
          // The table comes first because it decides whether the station is kept: one passed over
          // gets neither a row nor an event.
          auto taken = p.peers->resolved(e.fullname, *d);
          // Pushed out or passed over: a flood of adverts from hosts that never proved the key
          // neither fills the table nor the screen.
          for (const auto& id : taken.pushed_out)
            // A row left behind is deleted by the prune of unproven rows at a later advert.
            if (p.db) (void)p.db->execute("DELETE FROM lan_instances WHERE instance_id = ?1", {id});
          if (!taken.kept) {
            if (passed_over_log.due())
              farm_log()->warn("Passed over the advertisement of {} at {}: {} are kept of stations that have not "
                               "proved the cluster key",
                               d->hostname, d->ip_address, LanPeers::kMaxUnprovenInstances);
            continue;
          }
        }
        // A host that never proved the key is named once a minute, however many it advertises.
        const bool named = !p.peers || p.peers->proven(d->ip_address) || unproven_log.admit(d->ip_address);
        if (named)
          farm_log()->info("Discovered LAN instance: {} ({}) at {}:{}", d->hostname, d->role, d->ip_address, d->port);
        // A farm peer of another version cannot work with this one: said once per peer.
        if (named && d->cluster_name == p.cluster_name && d->role != "standalone" && !speaks_ours(*d) &&
            mismatched.size() < 4096 && mismatched.insert(d->instance_id).second)
          farm_log()->warn("Station {}", protocol_mismatch(*d));
        // The prune below and list_lan_instances order the rows by this text.
        const std::string last_seen = base::now_utc_rfc3339();
        const std::string ingests = to_json_text(json(d->active_ingests));
        if (p.db)
          // A station not written here is written at its next announcement.
          (void)p.db->execute(
              "INSERT OR REPLACE INTO lan_instances (instance_id, hostname, ip_address, port, role, status, last_seen, "
              "capabilities_json, active_ingests_json) VALUES (?1, ?2, ?3, ?4, ?5, 'online', ?6, '{}', ?7)",
              {d->instance_id, d->hostname, d->ip_address, static_cast<std::int64_t>(d->port), d->role, last_seen,
               ingests});
        // Rows of hosts that never proved the key stay when their adverts go (a station's
        // history), so a host advertising and withdrawing would add rows without end: beyond
        // the newest of them, those no longer advertised are deleted.
        if (p.db && p.peers && !p.peers->proven(d->ip_address)) {
          // Rows of stations still in the table are spared whatever their age. Of the other
          // unproven rows, sorted newest first, OFFSET skips the number allowed and LIMIT -1 takes
          // all the rest: if 3 were allowed and 5 present, the 2 oldest would go.
          std::vector<std::string> kept;
          for (const auto& peer : p.peers->peers()) kept.push_back(peer.instance.instance_id);
          // A prune that fails is tried again at the next advert of such a host.
          (void)p.db->execute(
              "DELETE FROM lan_instances WHERE instance_id IN (SELECT instance_id FROM lan_instances WHERE ip_address "
              "NOT IN (SELECT value FROM json_each(?1)) AND instance_id NOT IN (SELECT value FROM json_each(?2)) "
              "ORDER BY last_seen DESC LIMIT -1 OFFSET ?3)",
              {to_json_text(json(p.peers->proven_addresses())), to_json_text(json(kept)),
               static_cast<std::int64_t>(LanPeers::kMaxUnprovenInstances)});
        }
        // Sent after the row is written, so a listener that answers by listing the stations can
        // find the new one.
        if (p.events)
          base::emit(*p.events, events::kLanInstanceDiscovered,
                     {d->hostname, d->instance_id, d->ip_address, d->port, d->role});
      } else if (e.kind == BrowseEvent::Kind::Removed) {
        // One passed over was never announced, so it is not announced lost either.
        std::optional<DiscoveredInstance> gone;
        if (p.peers) {
          gone = p.peers->removed(e.fullname);
          if (!gone) continue;
        }
        // `gone` is empty here only when there is no peer table, so the first test also guards the
        // use of p.peers in the second.
        if (!gone || p.peers->proven(gone->ip_address) || unproven_log.admit(gone->ip_address))
          farm_log()->info("LAN instance lost: {}", e.fullname);
        // Sent even when the log line was held back, so listeners do not miss a loss.
        if (p.events) base::emit(*p.events, events::kLanInstanceLost, {e.fullname});
      }
    }
  }();

  // Forgotten before the flags clear, so a loop started next never loses what it resolved.
  if (p.peers && queue) p.peers->detach(queue);
  {
    std::unique_lock lock(p.discovery_role->mu);
    p.discovery_role->value.reset();
  }
  // The stop flag is cleared while `discovery_running` is still set. The other way round, this
  // store could wipe out a stop meant for a loop started in between.
  p.discovery_stop->store(false);
  p.discovery_running->store(false);
  if (active) {
    if (auto r = backend.shutdown(); !r) discovery_log()->warn("mDNS daemon shutdown error: {}", r.error());
    discovery_log()->info("mDNS discovery stopped");
  }
}

// ---- Listing ----

ojson lan_instance_to_json(const LanInstance& l) { return base::write_fields(l); }

// A row that cannot be read is left out and the others are still listed; only a failed query is an
// error.
std::expected<std::vector<LanInstance>, std::string> list_lan_instances(db::Database& db) {
  auto rows = db.query(db::select_sql<LanInstance>() + " ORDER BY last_seen DESC");
  if (!rows) return std::unexpected(rows.error().detail());
  // A negative port is a damaged row, skipped like any unreadable one (the reader would make it 0).
  static const std::size_t port_column = [] {
    // Looked up by name once, so the check on the port follows the columns of LanInstance if their
    // order changes.
    const auto cols = db::columns<LanInstance>();
    std::size_t i = 0;
    while (i < cols.size() && cols[i].name != "port") ++i;
    return i;
  }();
  std::vector<LanInstance> out;
  for (const auto& row : *rows) {
    if (auto port = row.strict_i64(port_column); port && *port < 0) continue;
    if (auto l = db::read_row<LanInstance>(row)) out.push_back(std::move(*l));
  }
  return out;
}

}  // namespace holvex::render_farm
