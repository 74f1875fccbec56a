#include "usage.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ostrel::bench {
namespace {

double to_seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime);
}

// Writing 5 to clear_refs resets VmHWM to the current resident size. What the allocator kept of
// memory freed before (earlier repetitions in the same process) goes back to the system first,
// else it would count as this copy's.
void reset_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

Usage usage_of(const rusage& usage) {
  // ru_maxrss is in KiB: the largest of the child and of the children it waited for.
  return {to_seconds(usage.ru_utime) + to_seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024};
}

double process_tree_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime, stime, cutime and cstime are fields 14 to 17.
  for (int number = 3; number <= 17 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool has_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::string any;
  return static_cast<bool>(in >> any);
}

}  // namespace ostrel::bench
