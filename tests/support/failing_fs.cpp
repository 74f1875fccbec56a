/*
 * Puts the failures a test asks for in front of the real file system. Each FailingFs operation
 * first goes through check(), which counts the call and searches the rules, and reaches the real
 * file system only when no rule answers. Writes arrive with a descriptor alone, so file creation
 * records the path that later matches them. FailingStoreFs matches by name instead, and can park a
 * writer on the condition variable until release().
 */
#include "support/failing_fs.hpp"

#include <chrono>

#include "base/fs.hpp"

namespace ostrel::testing {

namespace {
std::unexpected<Error> failure(int errno_value, std::string_view operation) {
  return std::unexpected(Error::system(errno_value, operation));
}
}  // namespace

void FailingFs::fail(Op op, int errno_value, PathMatch match, std::size_t skip) {
  std::lock_guard lock(mutex_);
  rules_.push_back({op, errno_value, std::move(match), skip});
}

std::size_t FailingFs::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

int FailingFs::check(Op op, const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  ++calls_[op];
  // Rules are tried in the order they were added, and one still skipping lets later ones answer.
  // With skip 2, two matching calls lower it to 1 and 0 and pass; the third and all after it fail.
  // The matcher runs under the mutex, so it must not call back into this object.
  for (Rule& rule : rules_) {
    if (rule.op != op || (rule.match && !rule.match(path))) continue;
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    return rule.errno_value;
  }
  return 0;
}

Status FailingFs::create_folders(const std::filesystem::path& folder) {
  if (int e = check(Op::CreateFolders, folder)) return failure(e, "mkdir");
  return real_.create_folders(folder);
}

Status FailingFs::create_folder(const std::filesystem::path& folder) {
  if (int e = check(Op::CreateFolder, folder)) return failure(e, "mkdir");
  return real_.create_folder(folder);
}

Result<base::FileHandle> FailingFs::create_file(const std::filesystem::path& file) {
  if (int e = check(Op::CreateFile, file)) return failure(e, "open");
  auto handle = real_.create_file(file);
  if (handle) {
    std::lock_guard lock(mutex_);
    // Assignment matters: the system reuses descriptor numbers after a close, and the newest file
    // must replace the old entry.
    open_files_[handle->get()] = file;
  }
  return handle;
}

Result<base::FileHandle> FailingFs::create_temp_file(const std::filesystem::path& folder) {
  if (int e = check(Op::CreateTempFile, folder)) return failure(e, "open");
  auto handle = real_.create_temp_file(folder);
  if (handle) {
    std::lock_guard lock(mutex_);
    // Writes to a temporary file are therefore matched by its folder.
    open_files_[handle->get()] = folder;
  }
  return handle;
}

std::filesystem::path FailingFs::path_of(int fd) const {
  std::lock_guard lock(mutex_);
  auto found = open_files_.find(fd);
  return found != open_files_.end() ? found->second : std::filesystem::path();
}

void FailingFs::reserve(int fd, std::uint64_t bytes) {
  // path_of() has released the mutex before check() takes it; the mutex is not recursive.
  if (check(Op::Reserve, path_of(fd)) == 0) real_.reserve(fd, bytes);
}

Status FailingFs::write(int fd, ByteView data) {
  if (int e = check(Op::Write, path_of(fd))) return failure(e, "write");
  return real_.write(fd, data);
}

Status FailingFs::rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = check(Op::Rename, to)) return failure(e, "rename");
  return real_.rename_no_replace(from, to);
}

bool FailingFs::exists(const std::filesystem::path& path) {
  if (check(Op::Exists, path)) return false;
  return real_.exists(path);
}

Status FailingFs::set_xattr(const std::filesystem::path& path, std::string_view name, ByteView value) {
  if (int e = check(Op::SetXattr, path)) return failure(e, "setxattr");
  return real_.set_xattr(path, name, value);
}

void FailingFs::remove_all(const std::filesystem::path& path) {
  if (check(Op::RemoveAll, path)) return;
  real_.remove_all(path);
}

void FailingStoreFs::fail(int errno_value, NameMatch match) {
  std::lock_guard lock(mutex_);
  failures_.emplace_back(errno_value, std::move(match));
}

void FailingStoreFs::hold(NameMatch match) {
  std::lock_guard lock(mutex_);
  held_names_ = std::move(match);
}

void FailingStoreFs::release() {
  {
    std::lock_guard lock(mutex_);
    // Emptying the matcher both ends the current waits and lets later writes through.
    held_names_ = {};
  }
  changed_.notify_all();
}

bool FailingStoreFs::wait_held(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ >= count; });
}

std::vector<std::string> FailingStoreFs::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

Status FailingStoreFs::write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes) {
  {
    std::unique_lock lock(mutex_);
    written_.emplace_back(name);
    if (held_names_ && held_names_(name)) {
      ++held_;
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can still call the other methods. Only an empty
      // matcher ends the wait; another hold() doesn't.
      changed_.wait(lock, [&] { return !held_names_; });
      --held_;
    }
    // Checked after the hold, so a failure added while a write is held still applies to it.
    for (const auto& [errno_value, match] : failures_) {
      if (match(name)) return failure(errno_value, "write");
    }
  }
  // Outside the lock, so writes to the disk don't wait for each other.
  return base::write_atomic(dir, name, bytes);
}

// A file that doesn't exist counts as removed: the library sets no error for it.
Status FailingStoreFs::remove(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec) return failure(ec.value(), "unlink");
  return {};
}

}  // namespace ostrel::testing
