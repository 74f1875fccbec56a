// Makes two data folders whose installations are friends of each other, for the tests that run
// two real installations: each gets its identity and a friends list naming the other.
//
// usage: ostrel-seed-friends DATA_A NAME_A DOWNLOADS_A DATA_B NAME_B DOWNLOADS_B
// Prints the two endpoint ids, A's then B's, one a line.

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "model/core.hpp"
#include "model/friends.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace ostrel;

std::shared_ptr<model::Core> load(const char* data, const char* downloads) {
  auto core = model::load_core(data, downloads, [](model::CoreEvent) {});
  if (!core) {
    std::cerr << "seed-friends: " << data << ": " << core.error().describe() << '\n';
    std::exit(1);
  }
  return *core;
}

void befriend(model::Core& core, const char* own_name, const model::EndpointId& other, const char* other_name) {
  // The edits are tasks that wait for friends.json to be written; a runtime of its own runs them.
  auto tasks = runtime::Runtime::single_threaded();
  auto named = tasks.block_on(model::set_name(core, own_name));
  const model::ProfileChange change = [&](model::Profile& profile) -> Status {
    profile.contacts[other] = model::Contact{other_name, model::ContactStatus::Friend, std::nullopt};
    return {};
  };
  auto added = tasks.block_on(model::edit_profile(core, change));
  if (!named || !added) {
    std::cerr << "seed-friends: " << (named ? added.error() : named.error()).describe() << '\n';
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: ostrel-seed-friends DATA_A NAME_A DOWNLOADS_A DATA_B NAME_B DOWNLOADS_B\n";
    return 2;
  }
  auto a = load(argv[1], argv[3]);
  auto b = load(argv[4], argv[6]);
  befriend(*a, argv[2], b->endpoint_id, argv[5]);
  befriend(*b, argv[5], a->endpoint_id, argv[2]);
  std::cout << a->endpoint_id.to_text() << '\n' << b->endpoint_id.to_text() << '\n';
  return 0;
}
