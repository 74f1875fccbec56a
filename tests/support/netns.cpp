/*
 * Builds test networks by running ip and nft as child programs, and moves threads between
 * namespaces with setns. A NetworkNamespace owns its namespace through its name, and an empty name
 * owns nothing. The larger setups store each piece in its owner as soon as it exists, so an early
 * return undoes what was made. ScopedNetns keeps a descriptor of the namespace the thread came
 * from, which leave() uses once.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::testing {

Result<NetworkNamespace> NetworkNamespace::make(std::string name) {
  if (auto added = run_checked({"ip", "netns", "add", name}); !added) return fail(std::move(added.error()));
  // The name is taken only after the add succeeded, so a failed add never deletes a namespace that
  // already had this name. From here on, a failure deletes the new one through the destructor.
  NetworkNamespace made;
  made.name_ = std::move(name);
  if (auto up = made.ip({"link", "set", "lo", "up"}); !up) return fail(std::move(up.error()));
  return made;
}

NetworkNamespace& NetworkNamespace::operator=(NetworkNamespace&& other) noexcept {
  // Without this test, moving an object onto itself would delete its namespace.
  if (this != &other) {
    remove();
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

NetworkNamespace::~NetworkNamespace() { remove(); }

void NetworkNamespace::remove() {
  if (name_.empty()) return;
  (void)run_checked({"ip", "netns", "del", name_});
  name_.clear();
}

Status NetworkNamespace::ip(std::vector<std::string> args) const {
  // With the name "a", {"link", "set", "lo", "up"} runs as ip -n a link set lo up.
  args.insert(args.begin(), {"ip", "-n", name_});
  return run_checked(args);
}

Status NetworkNamespace::nft(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "netns", "exec", name_, "nft"});
  return run_checked(args);
}

Status add_veth(const std::string& device0, const NetworkNamespace& ns0, const std::string& device1,
                const NetworkNamespace& ns1) {
  if (auto added = run_checked({"ip", "link", "add", device0, "type", "veth", "peer", "name", device1}); !added) {
    return added;
  }
  // Pointers, since a NetworkNamespace can't be copied into the list.
  for (const auto& [device, ns] : {std::pair{&device0, &ns0}, std::pair{&device1, &ns1}}) {
    if (auto moved = run_checked({"ip", "link", "set", *device, "netns", ns->name()}); !moved) {
      // Whichever end is still out here takes the pair with it.
      (void)run_checked({"ip", "link", "del", device0});
      (void)run_checked({"ip", "link", "del", device1});
      return moved;
    }
  }
  return {};
}

Result<VethNamespaces> VethNamespaces::make(const Side& side0, const Side& side1) {
  VethNamespaces made;
  const Side* sides[2] = {&side0, &side1};
  for (int i = 0; i < 2; ++i) {
    auto ns = NetworkNamespace::make(sides[i]->ns);
    if (!ns) return fail(std::move(ns.error()));
    made.sides_[i] = std::move(*ns);
  }
  if (auto joined = add_veth(side0.device, made.sides_[0], side1.device, made.sides_[1]); !joined) {
    return fail(std::move(joined.error()));
  }
  for (int i = 0; i < 2; ++i) {
    const NetworkNamespace& ns = made.sides_[i];
    if (auto addressed = ns.ip({"addr", "add", sides[i]->address + "/24", "dev", sides[i]->device}); !addressed) {
      return fail(std::move(addressed.error()));
    }
    if (auto up = ns.ip({"link", "set", sides[i]->device, "up"}); !up) return fail(std::move(up.error()));
  }
  return made;
}

Result<ScopedNetns> ScopedNetns::enter(const std::string& name) {
  // A thread's own entry, because setns moves only the calling thread, while /proc/self describes
  // the main one.
  const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) return fail(Error::system(errno, "open /proc/thread-self/ns/net"));
  const std::string path = "/run/netns/" + name;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    const int error = errno;
    ::close(home);
    return fail(Error::system(error, "open " + path));
  }
  const bool entered = ::setns(target, CLONE_NEWNET) == 0;
  // Kept before close, which may change errno.
  const int error = errno;
  ::close(target);
  if (!entered) {
    ::close(home);
    return fail(Error::system(error, "setns " + name));
  }
  return ScopedNetns(name, home);
}

ScopedNetns::ScopedNetns(std::string name, int home) : name_(std::move(name)), home_(home) {}

// The thread id is copied, so moving the object elsewhere doesn't change who may leave.
ScopedNetns::ScopedNetns(ScopedNetns&& other) noexcept
    : name_(std::move(other.name_)), home_(std::exchange(other.home_, -1)), thread_(other.thread_) {}

ScopedNetns::~ScopedNetns() { (void)leave(); }

Status ScopedNetns::leave() {
  if (home_ < 0) return {};
  // Cleared first, so the destructor does nothing after an explicit leave(), even one that failed.
  const int home = std::exchange(home_, -1);
  if (std::this_thread::get_id() != thread_) {
    ::close(home);
    return fail("the thread that entered " + name_ + " is not the one leaving it");
  }
  const bool back = ::setns(home, CLONE_NEWNET) == 0;
  const int error = errno;
  ::close(home);
  if (!back) return fail(Error::system(error, "setns back from " + name_));
  return {};
}

}  // namespace ostrel::testing
