/*
 * Creates a uniquely named folder and deletes it on destruction, ignoring errors there.
 */
#include "support/sandbox.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ostrel::testing {

Sandbox::Sandbox() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // A test may have taken away access to the root.
  std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace ostrel::testing
