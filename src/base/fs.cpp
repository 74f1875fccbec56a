/*
 * Wraps Linux file calls so that failures come back as Error values holding errno, with FileHandle
 * owning the descriptors opened here. The no-follow opens work in two steps: O_NOFOLLOW and
 * O_NONBLOCK are added to the open, then the kind of file is checked on the descriptor itself. The
 * read and write loops take a descriptor from their caller and carry on after short transfers.
 * write_atomic joins a temporary file, a flush and a rename, and tree removal works relative to
 * open folders instead of whole paths.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/random.hpp"

namespace ostrel::base {
namespace {

// Reads errno at the moment of the call, so it must come directly after the failed system call. In
// a return statement the result is built before local handles are destroyed, so their close can't
// replace the value.
std::unexpected<Error> system_error(std::string_view operation) {
  return std::unexpected(Error::system(errno, operation));
}

std::unexpected<Error> not_regular() {
  return std::unexpected(Error::system(ERRNO_NOT_REGULAR, "open").with_cause("not a regular file or folder"));
}

constexpr std::string_view TEMP_LETTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int TEMP_NAME_ATTEMPTS = 64;
// Pauses before the second, third and fourth rename when the failure is transient.
constexpr std::array<std::chrono::milliseconds, 3> RENAME_PAUSES = {
    std::chrono::milliseconds(8), std::chrono::milliseconds(24), std::chrono::milliseconds(64)};

// Six letters out of 62 give about 57 billion names, so a clash is rare; write_atomic still
// handles one by drawing again.
std::string temp_name() {
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) {
    name += TEMP_LETTERS[random_below(static_cast<std::uint32_t>(TEMP_LETTERS.size()))];
  }
  return name;
}

// The temporary file of write_atomic, removed unless the write completed.
class TempFile {
 public:
  // Takes ownership of `fd` but only borrows `dir_fd`, which must stay open until this object is
  // destroyed because the destructor unlinks through it.
  TempFile(int dir_fd, std::string name, int fd) : dir_fd_(dir_fd), name_(std::move(name)), file_(fd) {}
  ~TempFile() {
    file_.reset();
    if (!kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  // Releasing first leaves file_ empty, so the destructor can't close the same number again after
  // it may have been given to another file.
  bool close() { return ::close(file_.release()) == 0; }
  void keep() { kept_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  FileHandle file_;
  bool kept_ = false;
};

}  // namespace

namespace detail {
bool rename_is_transient(int) { return false; }
}  // namespace detail

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // release() empties `other` before reset() closes the descriptor held here, so each descriptor
  // keeps exactly one owner.
  if (this != &other) reset(other.release());
  return *this;
}

int FileHandle::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void FileHandle::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status FileHandle::close() {
  // Ownership ends before the close, so the destructor won't close the number a second time. An
  // empty handle counts as success.
  const int fd = release();
  // Linux always releases the descriptor, even when close reports an error: never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return system_error("close");
  return {};
}

bool is_link_or_special(const Error& error) {
  // Both parts matter: Error::wrapped keeps the code but turns System into User, so a wrapped
  // refusal no longer matches. Ask before adding a sentence of your own.
  return error.kind == ErrorKind::System && (error.code == ELOOP || error.code == ERRNO_NOT_REGULAR);
}

bool is_too_large(const Error& error) {
  return error.kind == ErrorKind::System && error.code == ERRNO_TOO_LARGE;
}

Result<struct stat> stat_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return system_error("stat");
  return st;
}

namespace {

// The failure of an open made with O_NOFOLLOW | O_NONBLOCK. A socket, a FIFO opened for writing
// without a reader and a device without a driver fail there already; they are reported as the
// refusal they are.
std::unexpected<Error> refused_open(const std::filesystem::path& path, int error) {
  struct stat st {};
  // The open's errno arrives as a parameter, so this lstat can't overwrite it. If the lstat fails
  // or finds a regular file or folder, the original error is reported.
  if ((error == ENXIO || error == ENODEV) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    return not_regular();
  }
  return std::unexpected(Error::system(error, "open"));
}

// A file just opened with O_NONBLOCK: refused unless it is a regular file or a folder; a regular
// file loses O_NONBLOCK again unless `flags` asked for it.
Result<FileHandle> regular_or_folder(FileHandle file, int flags) {
  struct stat st {};
  // Asking the descriptor instead of the path describes the file that was really opened, even if
  // the path has been replaced since.
  if (::fstat(file.get(), &st) != 0) return system_error("stat");
  if (S_ISREG(st.st_mode)) {
    if ((flags & O_NONBLOCK) == 0) {
      // The current flags are read first so that clearing O_NONBLOCK keeps the others, such as
      // O_APPEND.
      const int status = ::fcntl(file.get(), F_GETFL);
      if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return system_error("fcntl");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return not_regular();
  }
  return file;
}

}  // namespace

Result<FileHandle> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode) {
  FileHandle file(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!file) return refused_open(path, errno);
  return regular_or_folder(std::move(file), flags);
}

Result<FileHandle> open_without_links(const std::filesystem::path& path, int flags) {
  // The zeroed struct matters: openat2 refuses a non-zero mode without O_CREAT, and `mode` is
  // never set here.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS;
  FileHandle file(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (!file) return refused_open(path, errno);
  return regular_or_folder(std::move(file), flags);
}

Result<Bytes> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_no_follow(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return system_error("stat");
  // open_no_follow accepts folders, so they have to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::system(EISDIR, "read"));
  const auto too_large = [] { return std::unexpected(Error::system(ERRNO_TOO_LARGE, "read")); };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // Room to look one step past `size`, up to one byte over the cap.
  const auto grown = [max_bytes](std::uint64_t size) {
    // With a cap of 100 and a size of 40 this gives 101, the cap plus the one byte that proves a
    // file too large. Far below the cap, the buffer grows by 64 KiB and one byte at a time.
    return static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes + 1, size + 64 * 1024 + 1));
  };
  // Reserved for the first look past the expected size, so that a file that did not grow is read
  // without moving the buffer: a moved buffer would free a copy of a secret without wiping it.
  Bytes out;
  out.reserve(grown(static_cast<std::uint64_t>(st.st_size)));
  // The reported size is only a first guess. A 40-byte file fills the buffer, the next look finds
  // the end, and the final resize returns to 40; a file that reports 0 but has content is still
  // read.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    // Read one byte past the expected size to see a file that grew, up to the cap.
    if (used == out.size()) {
      // A full buffer longer than the cap means that the extra byte was really read.
      if (out.size() > max_bytes) return too_large();
      out.resize(grown(out.size()));
    }
    const ssize_t n = ::read(file->get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("read");
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return too_large();
  out.resize(used);
  return out;
}

Status write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("write");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_full_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("read");
    }
    // Zero bytes means the end of the file. That is no error: the caller sees it as a count below
    // into.size().
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status write_all_at(int fd, ByteView bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("write");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status write_all_at(int fd, std::span<const ByteView> pieces, std::uint64_t offset) {
  // A private list that can be edited: after a short write its entries are moved forward, while
  // the caller's pieces stay as they are. If all pieces are empty, the list is too, and no system
  // call is made.
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (ByteView piece : pieces) {
    // iovec has no const form; pwritev only reads through the pointer, so the cast changes nothing
    // in the caller's data.
    if (!piece.empty()) left.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < left.size()) {
    // One call takes at most IOV_MAX entries and fails with EINVAL above that; longer lists go out
    // over several rounds.
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, left.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("write");
    }
    offset += static_cast<std::uint64_t>(n);
    // Skips what was written: the pieces written whole, then the written start of the next.
    auto written = static_cast<std::size_t>(n);
    while (first < left.size() && written >= left[first].iov_len) written -= left[first++].iov_len;
    // With pieces of 4, 10 and 6 bytes and 7 written, the first is skipped and 3 remain, so the
    // second entry now starts 3 bytes later with 7 left. A remainder implies an unfinished piece,
    // so `first` is still in range.
    if (written > 0) {
      left[first].iov_base = static_cast<std::uint8_t*>(left[first].iov_base) + written;
      left[first].iov_len -= written;
    }
  }
  return {};
}

Status fsync_fd(int fd) {
  if (::fsync(fd) != 0) return system_error("fsync");
  return {};
}

Status fsync_dir(const std::filesystem::path& dir) {
  auto handle = open_no_follow(dir, O_RDONLY | O_DIRECTORY);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return fsync_fd(handle->get());
}

Status write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes) {
  // The temporary file and the rename both go through this one descriptor, so they stay in the
  // same folder even if `dir` is renamed meanwhile. Unlike open_no_follow, this open follows a
  // link at the end of `dir`.
  FileHandle dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(Error::system(errno));

  // Declared after dir_fd and therefore destroyed before it, while the folder is still open for
  // the unlink.
  std::optional<TempFile> temp;
  for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && !temp; ++attempt) {
    std::string candidate = temp_name();
    int fd = ::openat(dir_fd.get(), candidate.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.emplace(dir_fd.get(), std::move(candidate), fd);
    } else if (errno != EEXIST) {
      return fail(Error::system(errno));
    }
  }
  if (!temp) return fail(Error::system(EEXIST));

  // Rebuilding the error from its code drops the "write: " prefix, so this failure reads like the
  // others here.
  if (auto written = write_all(temp->fd(), bytes); !written) return fail(Error::system(written.error().code));
  // The content must be on disk before the rename; otherwise a crash could leave the target name
  // pointing at incomplete data.
  if (::fsync(temp->fd()) != 0) return fail(Error::system(errno));
  // Closing before the rename lets a late write error surface while the old target is still
  // untouched.
  if (!temp->close()) return fail(Error::system(errno));

  const std::string target(name);
  for (std::size_t attempt = 0;; ++attempt) {
    if (::renameat(dir_fd.get(), temp->name().c_str(), dir_fd.get(), target.c_str()) == 0) break;
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (!detail::rename_is_transient(error) || attempt >= RENAME_PAUSES.size()) {
      return fail(Error::system(error));
    }
    std::this_thread::sleep_for(RENAME_PAUSES[attempt]);
  }
  // From here on the temporary name no longer belongs to this write, and the destructor must not
  // unlink whatever may now carry it.
  temp->keep();
  // The rename itself reaches the disk with the folder; a failure here loses nothing that a
  // reader could see, so it is not reported.
  ::fsync(dir_fd.get());
  return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return system_error("rename");
  }
  return {};
}

Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error("rename");
  return {};
}

Status set_xattr(const std::filesystem::path& path, std::string_view name, ByteView value) {
  const std::string key(name);
  // Flags of 0 create the attribute or replace an existing one. On a symbolic link the call acts
  // on the link itself.
  if (::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) {
    return system_error("setxattr");
  }
  return {};
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return system_error("statvfs");
  // f_bavail counts blocks of f_frsize bytes; widening it first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(Error::system(ec.value(), "canonical path"));
  return resolved;
}

// Walks the path from the front: "a/b/c" tries "a", "a/b" and "a/b/c". Calling mkdir first and
// accepting EEXIST also copes with another process creating the same folder meanwhile. A failure
// part way leaves the folders made so far.
Status make_private_dir(const std::filesystem::path& path) {
  // Without this check the loop would have nothing to do and an empty path would report success.
  if (path.empty()) return std::unexpected(Error::system(ENOENT, "mkdir"));
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return system_error("mkdir");
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as a component. For an absolute path
    // the first component is "/", which passes here as well.
    if (::stat(partial.c_str(), &st) != 0) return system_error("stat");
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::system(ENOTDIR, "mkdir"));
  }
  return {};
}

Result<FileId> file_id_no_follow(const std::filesystem::path& path) {
  auto st = stat_no_follow(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return file_id(*st);
}

Result<FileId> file_id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error("stat");
  return file_id(st);
}

namespace {

// The names in the folder open as `dir_fd`, "." and ".." left out.
Result<std::vector<std::string>> folder_names(int dir_fd) {
  // Opening "." gives the listing a read position of its own; a duplicate of `dir_fd` would share
  // the caller's.
  FileHandle listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return system_error("open");
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return system_error("opendir");
  listing.release();  // closedir closes it
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure. Clearing errno before each call is what
  // tells the two apart afterwards.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Taken before closedir, which may set errno itself.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(Error::system(error, "readdir"));
  return names;
}

}  // namespace

Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error("stat");
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return system_error("unlink");
    return {};
  }
  FileHandle folder(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return system_error("open");
  // The names are collected in full before anything is deleted, so removals can't disturb the
  // listing. A child that vanishes in between makes its stat fail and ends the removal.
  auto names = folder_names(folder.get());
  if (!names) return std::unexpected(std::move(names.error()));
  // Children go first because rmdir accepts only an empty folder. Each level keeps its folder open
  // during the recursion, so the depth of the tree sets how many descriptors are in use.
  for (const std::string& child : *names) {
    if (Status removed = remove_tree_at(folder.get(), child); !removed) return removed;
  }
  folder.reset();
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return system_error("rmdir");
  return {};
}

Status remove_tree(const std::filesystem::path& path) {
  // A bare name such as "x" has an empty parent, which open would refuse, so the current folder
  // stands in for it.
  const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  FileHandle dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return system_error("open");
  // For a path ending in a slash the filename is empty; the lookup then fails with ENOENT and
  // nothing is removed.
  return remove_tree_at(dir.get(), path.filename().string());
}

}  // namespace ostrel::base
