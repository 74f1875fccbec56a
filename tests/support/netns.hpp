#pragma once
// Network namespaces for the tests that run peers across a real link: running ip and nft, making
// namespaces (and two joined by a veth pair) that are deleted again with their objects, and
// running code with the calling thread inside one. All of it needs root; the tests skip without.
//
// A socket keeps the namespace it was made in, so code that binds inside a namespace may go on
// to use the socket from any thread once the binding thread has come back out.

#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "support/programs.hpp"

namespace ostrel::testing {

// One network namespace, "/run/netns/<name>" (as `ip netns add` makes it), with its loopback up;
// deleted, with every device in it, when the object goes. A default or moved-from object holds
// none. Any thread.
class NetworkNamespace {
 public:
  static Result<NetworkNamespace> make(std::string name);

  NetworkNamespace() = default;
  NetworkNamespace(NetworkNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  NetworkNamespace& operator=(NetworkNamespace&& other) noexcept;
  ~NetworkNamespace();

  const std::string& name() const { return name_; }
  // `ip -n <name> args...`.
  Status ip(std::vector<std::string> args) const;
  // `nft args...` run inside the namespace.
  Status nft(std::vector<std::string> args) const;

 private:
  void remove();

  std::string name_;
};

// Makes the veth pair `device0` - `device1` and moves each end into its namespace (still down,
// with no address).
Status add_veth(const std::string& device0, const NetworkNamespace& ns0, const std::string& device1,
                const NetworkNamespace& ns1);

// Two namespaces joined by a veth pair: in each one end, up, with its address in a /24. Both are
// deleted when the object goes.
class VethNamespaces {
 public:
  struct Side {
    std::string ns;       // the namespace's name
    std::string device;   // its end of the pair
    std::string address;  // an IPv4 address, without the prefix length
  };
  static Result<VethNamespaces> make(const Side& side0, const Side& side1);

  VethNamespaces() = default;

  // Side 0 or 1.
  const NetworkNamespace& operator[](int i) const { return sides_[i]; }
  const std::string& name(int i) const { return sides_[i].name(); }

 private:
  NetworkNamespace sides_[2];
};

// The calling thread inside a network namespace until `leave` or the destructor takes it back to
// the one it came from. Only the thread that entered can leave, so a coroutine that resumes on
// another thread is caught (`leave` fails) instead of moving that thread.
class ScopedNetns {
 public:
  // `name` as under /run/netns.
  static Result<ScopedNetns> enter(const std::string& name);

  ScopedNetns(ScopedNetns&& other) noexcept;
  ScopedNetns& operator=(ScopedNetns&&) = delete;
  ~ScopedNetns();

  Status leave();

 private:
  ScopedNetns(std::string name, int home);

  std::string name_;
  int home_ = -1;  // the namespace the thread came from; -1 once left
  std::thread::id thread_ = std::this_thread::get_id();
};

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};
}  // namespace detail

// Runs `fn()` with the calling thread inside namespace `name`, then takes it back. Gives what
// `fn` returns as a Result (a `Result` or `Status` as it is), or the failure to enter or leave.
template <class F>
auto in_netns(const std::string& name, F&& fn) -> typename detail::AsResult<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  auto inside = ScopedNetns::enter(name);
  if (!inside) return std::unexpected(std::move(inside.error()));
  if constexpr (std::is_void_v<R>) {
    fn();
    return inside->leave();
  } else {
    typename detail::AsResult<R>::type made(fn());
    if (auto left = inside->leave(); !left) return std::unexpected(std::move(left.error()));
    return made;
  }
}

// The coroutine form of `in_netns`: awaits `make()` with the calling thread inside namespace
// `name`, for a coroutine that makes its socket before its first suspension. `Task` is the
// coroutine type, giving a Result; it fails as well when `make` completes on another thread
// than the one that entered. `make` lives in this coroutine's frame while it is awaited.
template <class Task, class Make>
Task awaited_in_netns(std::string name, Make make) {
  auto inside = ScopedNetns::enter(name);
  if (!inside) co_return fail(std::move(inside.error()));
  auto made = co_await make();
  if (auto left = inside->leave(); !left) co_return fail(std::move(left.error()));
  co_return made;
}

}  // namespace ostrel::testing
