/*
 * Keeps one shared State per Finder, used by a background task, the link's callback and callers'
 * connects. Records enter through learn(), where a cached id's timestamp can only rise, and leave
 * as copies from entry(), so no lookup holds the mutex while it waits. connect() goes through
 * cache, link and relay in that order and dials what each yields; run() signs and publishes this
 * endpoint's own record on a timer. start() fills State before it spawns run(), because the fields
 * above the mutex are read without a lock.
 */
#include "p2p/finder.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::p2p {

namespace {

using Clock = runtime::Clock;
using asio::ip::udp;

// Steps in which a lookup checks whether the local link has answered.
constexpr auto LOCAL_POLL = std::chrono::milliseconds(20);

// IPv6 and IPv4 alternately, each family in record order.
std::vector<udp::endpoint> interleaved(const std::vector<udp::endpoint>& addresses) {
  std::vector<udp::endpoint> v6, v4, out;
  for (const auto& a : addresses) (a.address().is_v6() ? v6 : v4).push_back(a);
  // Runs to the longer list, so what is left of one family follows at the end: v6 {a, b, c} with
  // v4 {x} gives a, x, b, c.
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

// Takes its arguments by value because it is spawned and may outlive the references dial() was
// given. It sends at most one result, and dial() sizes the channel for that.
runtime::Task<void> attempt(Endpoint endpoint, EndpointId id, udp::endpoint address, std::string alpn,
                            runtime::BoundedSender<Result<Connection>> results) {
  auto connection = co_await endpoint.connect(id, address, alpn);
  (void)results.try_send(std::move(connection));
}

}  // namespace

struct Finder::State {
  struct Entry {
    AddressRecord record;
    Clock::time_point learned{};
    bool stale = false;
  };

  runtime::Executor executor;
  Endpoint endpoint;
  crypto::KeyPair keys;
  Clock* clock = nullptr;
  FinderOptions options;
  std::optional<RecordRelay> relay;
  std::shared_ptr<LocalDiscovery> discovery;

  mutable std::mutex mutex;  // guards everything below
  std::map<EndpointId, Entry> cache;
  std::vector<udp::endpoint> published;  // the addresses of the last record signed
  std::uint64_t last_timestamp = 0;
  std::optional<runtime::JoinHandle<void>> background;
  bool stopped = false;

  bool learn(const SignedRecord& signed_record) {
    auto record = read_address_record(signed_record);
    if (!record || record->id == endpoint.id()) return false;
    std::lock_guard lock(mutex);
    auto found = cache.find(record->id);
    // An equal timestamp is refused too, so hearing the same record again neither renews `learned`
    // nor clears `stale`.
    if (found != cache.end() && found->second.record.timestamp >= record->timestamp) return false;
    // Only a new id can push another out; a newer record of a known id replaces the old one in
    // place, even in a full cache.
    if (found == cache.end() && cache.size() >= options.max_cached) {
      auto oldest = std::ranges::min_element(cache, {}, [](const auto& e) { return e.second.learned; });
      cache.erase(oldest);
    }
    // The right side is evaluated first, so record->id is read after the move. This relies on the
    // id staying intact in a moved-from record, as a plain byte array does.
    cache[record->id] = Entry{std::move(*record), clock->now(), false};
    return true;
  }

  // Returns a copy, which stays valid across a co_await while learn() replaces or evicts the
  // original.
  std::optional<Entry> entry(const EndpointId& id) const {
    std::lock_guard lock(mutex);
    auto found = cache.find(id);
    if (found == cache.end()) return std::nullopt;
    return found->second;
  }

  bool fresh(const Entry& e) const { return !e.stale && clock->now() - e.learned < options.cache_life; }

  void mark_stale(const EndpointId& id, std::uint64_t timestamp) {
    std::lock_guard lock(mutex);
    auto found = cache.find(id);
    // The timestamp must still match: a newer record may have arrived while the old one was being
    // dialled, and it must not be marked for that failure.
    if (found != cache.end() && found->second.record.timestamp == timestamp) found->second.stale = true;
  }

  // A new record of the current addresses, handed to the link; none when nothing changed and
  // `force` is false.
  std::optional<SignedRecord> sign_current(bool force) {
    const auto local = endpoint.local_addresses();
    const auto addresses = publishable_addresses(local);
    std::lock_guard lock(mutex);
    if (!force && addresses == published) return std::nullopt;
    // Peers drop a record in learn() unless its timestamp exceeds the one they hold. With 800
    // signed last and a clock now set back to 500, this gives 801.
    const auto timestamp = std::max(record_timestamp_now(), last_timestamp + 1);
    auto record = sign_address_record(keys, addresses, timestamp);
    if (!record) return std::nullopt;
    published = addresses;
    last_timestamp = timestamp;
    // Done under the mutex so that two concurrent signers can't hand their records over in the
    // wrong order.
    if (discovery) discovery->set_record(*record);
    return std::move(*record);
  }

  runtime::Task<Status> publish(const SignedRecord& record) {
    if (discovery) discovery->announce();
    if (!relay) co_return Status{};
    co_return co_await relay->publish(record);
  }

  // Dials every address at once; the first confirmed connection wins.
  runtime::Task<Result<Connection>> dial(const EndpointId& id, const std::vector<udp::endpoint>& addresses,
                                         const std::string& alpn, Clock::time_point deadline) {
    if (addresses.empty()) co_return fail(std::string(PEER_NOT_FOUND));
    // One slot per address, so no attempt finds the channel full and loses its result.
    auto [sender, receiver] = runtime::bounded_channel<Result<Connection>>(addresses.size());
    std::vector<runtime::JoinHandle<void>> attempts;
    for (const auto& address : interleaved(addresses)) {
      attempts.push_back(runtime::spawn(executor, attempt(endpoint, id, address, alpn, sender)));
    }
    sender.close();
    std::optional<Error> last;
    Result<Connection> won = fail(std::string(PEER_UNREACHABLE));
    for (std::size_t heard = 0; heard < attempts.size(); ++heard) {
      const auto left = std::max(deadline - clock->now(), Clock::duration::zero());
      auto next = co_await runtime::timeout(*clock, left, receiver.recv());
      if (!next) {
        won = fail(next.error());
        break;
      }
      if (!*next) break;
      if (**next) {
        won = std::move(**next);
        break;
      }
      last = (*next)->error();
    }
    for (auto& a : attempts) a.abort();
    // When the attempts themselves failed, the error heard last becomes the cause. A timeout of
    // the wait is passed on as it is, since connect() tests for that kind.
    if (!won && !won.error().is(ErrorKind::Timeout) && last) {
      won = fail(Error(std::string(PEER_UNREACHABLE)).with_cause(last->describe()));
    }
    co_return won;
  }

  // Waits up to `until` for a record of `id` newer than `seen` to arrive from the link.
  runtime::Task<std::optional<Entry>> wait_local(const EndpointId& id, std::uint64_t seen, Clock::time_point until) {
    for (;;) {
      if (auto e = entry(id); e && e->record.timestamp > seen) co_return e;
      const auto now = clock->now();
      if (now >= until) co_return std::nullopt;
      co_await clock->sleep_until(std::min(until, now + LOCAL_POLL));
    }
  }

  // `keep` holds the state while the task runs; stop() ends it.
  runtime::Task<void> run(std::shared_ptr<State> keep) {
    (void)keep;
    runtime::Interval checks(*clock, options.address_check);
    auto last_publish = clock->now();
    auto last_announce = clock->now();
    bool relay_current = false;
    bool first = true;
    for (;;) {
      co_await checks.tick();
      const auto now = clock->now();
      // start() has already signed these addresses, so without `first` the opening tick would see
      // no change and announce nothing.
      auto record = sign_current(first || now - last_publish >= options.republish);
      first = false;
      if (record) {
        last_publish = last_announce = now;
        relay_current = false;
        if (discovery) discovery->announce();
      } else if (discovery && now - last_announce >= options.announce) {
        last_announce = now;
        discovery->announce();
      }
      // relay_current stays false after a failed publish, so the next tick tries again, signing
      // anew if it has no record at hand. Waiting for the relay also holds up the address checks,
      // as both run in this one loop.
      if (relay && !relay_current) {
        if (!record) record = sign_current(true);
        if (record) relay_current = (co_await relay->publish(*record)).has_value();
      }
    }
  }
};

Result<std::shared_ptr<Finder>> Finder::start(runtime::Executor executor, Endpoint endpoint,
                                              const crypto::KeyPair& keys, runtime::Clock& clock,
                                              FinderOptions options) {
  auto state = std::make_shared<State>();
  state->executor = executor;
  state->endpoint = std::move(endpoint);
  state->keys = keys;
  state->clock = &clock;
  state->options = std::move(options);
  if (state->options.relay) {
    auto relay = RecordRelay::create(*state->options.relay);
    if (!relay) return fail(relay.error());
    state->relay = std::move(*relay);
  }
  if (state->options.discovery) {
    if (!state->options.discovery->clock) state->options.discovery->clock = &clock;
    // A weak pointer, because State owns the discovery that is given this callback; a shared one
    // would form a cycle.
    std::weak_ptr<State> weak = state;
    auto discovery = LocalDiscovery::start(
        executor, state->endpoint.id(),
        [weak](const SignedRecord& record) {
          if (auto s = weak.lock()) s->learn(record);
        },
        *state->options.discovery);
    // Another program on the port costs the local link only: the relay still finds peers.
    if (discovery) {
      state->discovery = std::move(*discovery);
    } else {
      std::fprintf(stderr, "local discovery not used: %s\n", discovery.error().describe().c_str());
    }
  }
  state->sign_current(true);
  // The task holds the state and the state holds the task's handle, so stop() must abort the task
  // before the state can go.
  state->background = runtime::spawn(executor, state->run(state));
  return std::make_shared<Finder>(std::move(state));
}

Finder::~Finder() { stop(); }

bool Finder::learn(const SignedRecord& record) { return state_->learn(record); }

std::optional<AddressRecord> Finder::cached(const EndpointId& id) const {
  auto e = state_->entry(id);
  if (!e) return std::nullopt;
  return e->record;
}

runtime::Task<Status> Finder::publish_now() {
  auto record = state_->sign_current(true);
  if (!record) co_return fail("The address record could not be signed.");
  co_return co_await state_->publish(*record);
}

runtime::Task<Result<Connection>> Finder::connect(EndpointId id, std::string alpn,
                                                  runtime::Clock::time_point deadline) {
  // An own reference, since the Finder may be destroyed while this coroutine is suspended.
  auto state = state_;
  auto& clock = *state->clock;
  std::uint64_t tried = 0;
  std::optional<Error> last;
  const auto try_entry = [&](const State::Entry& e, Clock::time_point until) -> runtime::Task<Result<Connection>> {
    tried = e.record.timestamp;
    auto connection = co_await state->dial(id, e.record.direct, alpn, until);
    if (!connection) {
      state->mark_stale(id, e.record.timestamp);
      // A shortened attempt running out is not the caller's deadline.
      const bool cut_short = until < deadline && connection.error().is(ErrorKind::Timeout);
      last = cut_short ? Error(std::string(PEER_UNREACHABLE)).with_cause(connection.error().describe())
                       : connection.error();
    }
    co_return connection;
  };

  // The local link is asked for something newer than the cache holds, tried or not: a record
  // past its life would otherwise be taken again at once and dialled until the deadline, and the
  // relay, which may have the peer's new addresses, never asked.
  std::uint64_t known = 0;
  if (auto e = state->entry(id)) {
    known = e->record.timestamp;
    if (state->fresh(*e)) {
      // With the defaults, a fresh cached record gets 1.5 seconds of a 10-second deadline, so
      // outdated addresses leave time for the link and the relay.
      auto connection = co_await try_entry(*e, std::min(deadline, clock.now() + state->options.cached_attempt));
      if (connection) co_return connection;
    }
  }
  if (state->discovery && clock.now() < deadline) {
    state->discovery->query(id);
    auto e = co_await state->wait_local(id, known, std::min(deadline, clock.now() + state->options.local_wait));
    if (e) {
      auto connection = co_await try_entry(*e, deadline);
      if (connection) co_return connection;
    }
  }
  if (state->relay && clock.now() < deadline) {
    auto found = co_await runtime::timeout(clock, deadline - clock.now(), state->relay->resolve(id.bytes()));
    if (found) state->learn(*found);
    // Reads the cache rather than the answer, since the link may have brought a newer record
    // meanwhile. The comparison is with `tried`, not `known`: a cached record of timestamp 100
    // that was too old to dial leaves `tried` at 0, so it is dialled here even if the relay
    // failed, while one already dialled is not repeated.
    if (auto e = state->entry(id); e && e->record.timestamp > tried) {
      auto connection = co_await try_entry(*e, deadline);
      if (connection) co_return connection;
    }
  }
  // A passed deadline takes precedence over a dial error collected earlier.
  if (clock.now() >= deadline) co_return std::unexpected(runtime::deadline_elapsed());
  if (last) co_return fail(*last);
  co_return fail(std::string(PEER_NOT_FOUND));
}

void Finder::stop() {
  std::optional<runtime::JoinHandle<void>> background;
  std::shared_ptr<LocalDiscovery> discovery;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    // The handles are taken under the mutex but used after its release, because a record arriving
    // from the link needs the same mutex in learn().
    background = std::move(state_->background);
    discovery = state_->discovery;
  }
  if (background) background->abort();
  if (discovery) discovery->stop();
}

}  // namespace ostrel::p2p
