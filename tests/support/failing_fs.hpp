#pragma once
// A ReceiveFs over the real file system that fails chosen operations: a full disk on the third
// write, an I/O error on one file's creation, a name taken in a race. Thread-safe.
// FailingStoreFs does the same for the data directory's writer, and can hold a write until the
// test lets it go.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "files/receive_fs.hpp"
#include "model/store.hpp"

namespace ostrel::testing {

class FailingFs final : public files::ReceiveFs {
 public:
  enum class Op {
    CreateFolders,
    CreateFolder,
    CreateFile,
    CreateTempFile,
    Reserve,
    Write,
    Rename,
    Exists,
    SetXattr,
    RemoveAll,
  };
  using PathMatch = std::function<bool(const std::filesystem::path&)>;

  // Makes `op` fail with `errno_value` on the paths `match` accepts (every path when empty; for
  // Write the path the file was created at, for Rename the target), after `skip` matching calls
  // have gone through. A failing Exists answers false; a failing Reserve or RemoveAll does
  // nothing.
  void fail(Op op, int errno_value, PathMatch match = {}, std::size_t skip = 0);
  // How many times `op` was called, failed calls included.
  std::size_t calls(Op op) const;

  Status create_folders(const std::filesystem::path& folder) override;
  Status create_folder(const std::filesystem::path& folder) override;
  Result<base::FileHandle> create_file(const std::filesystem::path& file) override;
  Result<base::FileHandle> create_temp_file(const std::filesystem::path& folder) override;
  void reserve(int fd, std::uint64_t bytes) override;
  Status write(int fd, ByteView data) override;
  Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  bool exists(const std::filesystem::path& path) override;
  Status set_xattr(const std::filesystem::path& path, std::string_view name, ByteView value) override;
  void remove_all(const std::filesystem::path& path) override;

 private:
  struct Rule {
    Op op;
    int errno_value;
    PathMatch match;
    std::size_t skip;
  };
  // The errno to fail this call with, or 0; counts the call.
  int check(Op op, const std::filesystem::path& path);
  // Where the open file `fd` was created; empty when it wasn't created here.
  std::filesystem::path path_of(int fd) const;

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::map<Op, std::size_t> calls_;
  std::map<int, std::filesystem::path> open_files_;  // descriptor -> where it was created
  files::ReceiveFs& real_ = files::real_receive_fs();
};

// The data directory's writer over the real file system, with chosen writes failed or held.
class FailingStoreFs final : public model::StoreFs {
 public:
  using NameMatch = std::function<bool(std::string_view name)>;

  // Makes the writes of the names `match` accepts fail with `errno_value`.
  void fail(int errno_value, NameMatch match);
  // Makes the writes of the names `match` accepts wait, before they touch the disk, until
  // release().
  void hold(NameMatch match);
  void release();
  // Waits until `count` writes are being held; false if that took longer than a minute.
  bool wait_held(std::size_t count);
  // The names written so far, in order, failed ones included.
  std::vector<std::string> written() const;

  Status write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes) override;
  Status remove(const std::filesystem::path& file) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, NameMatch>> failures_;
  NameMatch held_names_;
  std::size_t held_ = 0;
  std::vector<std::string> written_;
};

}  // namespace ostrel::testing
