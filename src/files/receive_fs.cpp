#include "files/receive_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/random.hpp"

namespace ostrel::files {
namespace {

std::unexpected<Error> system_error(std::string_view operation) {
  return std::unexpected(Error::system(errno, operation));
}

class RealReceiveFs final : public ReceiveFs {
 public:
  Status create_folders(const std::filesystem::path& folder) override { return base::make_private_dir(folder); }

  Status create_folder(const std::filesystem::path& folder) override {
    if (::mkdir(folder.c_str(), 0700) != 0) return system_error("mkdir");
    return {};
  }

  Result<base::FileHandle> create_file(const std::filesystem::path& file) override {
    // With O_EXCL nothing already there is opened, not even through a link: what opens is always a
    // new regular file, so the looks after the open that open_no_follow makes (three calls, a
    // tenth of the cost of a small received file) have nothing to find.
    base::FileHandle created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created) return system_error("open");
    return created;
  }

  Result<base::FileHandle> create_temp_file(const std::filesystem::path& folder) override {
    base::FileHandle file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file) return file;
    if (errno != EOPNOTSUPP && errno != EISDIR) return system_error("open");
    // A file system without unnamed files: a new name, removed at once.
    static constexpr std::string_view LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += LETTERS[base::random_below(LETTERS.size())];
      auto named = base::open_no_follow(folder / name, O_RDWR | O_CREAT | O_EXCL, 0600);
      if (!named) {
        if (named.error().code == EEXIST) continue;
        return named;
      }
      if (::unlink((folder / name).c_str()) != 0) return system_error("unlink");
      return named;
    }
    return std::unexpected(Error::system(EEXIST, "open"));
  }

  void reserve(int fd, std::uint64_t bytes) override {
    if (bytes == 0 || bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
  }

  Status write(int fd, ByteView data) override { return base::write_all(fd, data); }

  Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return base::rename_no_replace(from, to);
  }

  bool exists(const std::filesystem::path& path) override { return base::stat_no_follow(path).has_value(); }

  Status set_xattr(const std::filesystem::path& path, std::string_view name, ByteView value) override {
    return base::set_xattr(path, name, value);
  }

  void remove_all(const std::filesystem::path& path) override {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

ReceiveFs& real_receive_fs() {
  static RealReceiveFs fs;
  return fs;
}

}  // namespace ostrel::files
