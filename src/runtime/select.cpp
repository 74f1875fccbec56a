/*
 * Shuffles in place the indices its caller has already filled in.
 */
#include "runtime/select.hpp"

#include <algorithm>
#include <random>

namespace ostrel::runtime::detail {

void random_order(std::size_t* order, std::size_t n) {
  // Each thread seeds its own once, so no lock is needed.
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::shuffle(order, order + n, generator);
}

}  // namespace ostrel::runtime::detail
