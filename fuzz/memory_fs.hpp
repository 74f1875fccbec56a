#pragma once
// A ReceiveFs for the fuzz targets that leaves the disk alone: a created file is /dev/null with
// its writes kept in memory, a temporary file is a memory file (the unpacker reads the archive
// back from it), and every other call succeeds without doing anything. Thread-safe.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "files/receive_fs.hpp"

namespace ostrel::fuzzing {

class MemoryFs final : public files::ReceiveFs {
 public:
  struct File {
    std::filesystem::path path;
    Bytes data;  // every write to it, in order
  };

  // Forgets the files kept. Writes still coming to files created before are dropped.
  void clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
    open_.clear();
  }
  // The files created since clear(), in the order of their creation.
  std::vector<File> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }

  Status create_folders(const std::filesystem::path&) override { return {}; }
  Status create_folder(const std::filesystem::path&) override { return {}; }
  Result<base::FileHandle> create_file(const std::filesystem::path& file) override {
    base::FileHandle handle(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!handle) return std::unexpected(Error::system(errno, "open"));
    std::lock_guard lock(mutex_);
    open_[handle.get()] = files_.size();
    files_.push_back({file, {}});
    return handle;
  }
  Result<base::FileHandle> create_temp_file(const std::filesystem::path&) override {
    base::FileHandle handle(::memfd_create("received", MFD_CLOEXEC));
    if (!handle) return std::unexpected(Error::system(errno, "memfd_create"));
    std::lock_guard lock(mutex_);
    open_[handle.get()] = std::nullopt;
    return handle;
  }
  void reserve(int, std::uint64_t) override {}  // the kept bytes need no room set aside
  Status write(int fd, ByteView data) override {
    std::lock_guard lock(mutex_);
    auto found = open_.find(fd);
    if (found == open_.end()) return {};
    if (found->second) {
      Bytes& kept = files_[*found->second].data;
      kept.insert(kept.end(), data.begin(), data.end());
      return {};
    }
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(Error::system(errno, "write"));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status rename_no_replace(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
  bool exists(const std::filesystem::path&) override { return false; }
  Status set_xattr(const std::filesystem::path&, std::string_view, ByteView) override { return {}; }
  void remove_all(const std::filesystem::path&) override {}

 private:
  mutable std::mutex mutex_;
  std::vector<File> files_;
  // Open descriptors of this generation: the index of a created file, or nothing for a memory file.
  std::map<int, std::optional<std::size_t>> open_;
};

}  // namespace ostrel::fuzzing
