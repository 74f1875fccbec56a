#pragma once
// A fresh temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>

namespace ostrel::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return root_ / child; }

 private:
  std::filesystem::path root_;
};

}  // namespace ostrel::testing
