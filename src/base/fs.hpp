#pragma once
// File-system calls on Linux, as the rest of the program needs them: nothing follows a symbolic
// link at the last path component, and nothing but regular files and folders is opened (a FIFO,
// socket or device is opened with O_NONBLOCK, so it can never hang, and then refused).
// Every failure is an Error::system(errno, "<operation>") value (ErrorKind::System, code = errno).
// Files the program creates are 0600, its folders 0700.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::base {

// Owns one file descriptor and closes it when destroyed. Move-only.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release();
  // Closes the descriptor now (errors of close are ignored; call close() to see them).
  void reset(int fd = -1);
  // Closes and reports the result of close(2).
  Status close();

 private:
  int fd_ = -1;
};

// The errno values the refusals below use, so a caller can tell them apart:
//   a symbolic link at the last component: ELOOP (from O_NOFOLLOW);
//   neither a regular file nor a folder: ENOTSUP;
//   a file over a read cap: EFBIG.
inline constexpr int ERRNO_NOT_REGULAR = ENOTSUP;
inline constexpr int ERRNO_TOO_LARGE = EFBIG;

// True for the refusal of a symbolic link (ELOOP) or of a FIFO, socket or device.
bool is_link_or_special(const Error& error);
// True for read_file_capped's refusal of a file larger than its cap.
bool is_too_large(const Error& error);

// lstat(2).
Result<struct stat> stat_no_follow(const std::filesystem::path& path);

// open(2) with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC added to `flags`, then fstat: anything but a
// regular file or a folder is closed and refused (ERRNO_NOT_REGULAR). For a regular file
// O_NONBLOCK is cleared again. `mode` applies with O_CREAT.
Result<FileHandle> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0600);
// As open_no_follow (without O_CREAT), refusing a link at any component of `path`, not only at
// its last: ELOOP then. Fails with ENOSYS where the system can't open so.
Result<FileHandle> open_without_links(const std::filesystem::path& path, int flags);

// The whole content of a regular file (no links followed). A file larger than `max_bytes` is
// refused with ERRNO_TOO_LARGE without being read; a folder with EISDIR.
Result<Bytes> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes all of `bytes`, retrying short writes and EINTR.
Status write_all(int fd, ByteView bytes);
// pread(2) from `offset` until `into` is full or the file ends, retrying short reads and EINTR:
// how many bytes it read, fewer than into.size() only when the file ended first.
Result<std::size_t> read_full_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset);
// pwrite(2) of all of `bytes` at `offset`, retrying short writes and EINTR.
Status write_all_at(int fd, ByteView bytes, std::uint64_t offset);
// pwritev(2) of `pieces`, one after the other from `offset`, retrying short writes and EINTR: one
// call where the pieces lie apart in memory but side by side in the file.
Status write_all_at(int fd, std::span<const ByteView> pieces, std::uint64_t offset);
Status fsync_fd(int fd);
// fsync of a folder, so that a rename in it is on disk.
Status fsync_dir(const std::filesystem::path& dir);

// Replaces or creates `dir`/`name` so that a reader sees either the old content or the whole of
// `bytes`: a temporary ".tmp" file in the same folder (mode 0600), written, flushed to the disk,
// then renamed over the target. The temporary file never outlives a failure. Blocking: it
// flushes to the disk, so never call it on a thread that runs tasks or holds a lock others wait
// on. The error is the operating system's, with no text of its own; callers wrap it in their
// sentence.
Status write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes);

// renameat2(RENAME_NOREPLACE): fails with EEXIST (code == EEXIST) when `to` exists.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// rename(2): replaces `to` atomically.
Status rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// lsetxattr(2), e.g. name "user.Zone.Identifier".
Status set_xattr(const std::filesystem::path& path, std::string_view name, ByteView value);

// Bytes available to an unprivileged user on the file system holding `path` (statvfs).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The absolute path with every link resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Creates the folder and any missing parents with mode 0700. An existing folder is kept as it is.
Status make_private_dir(const std::filesystem::path& path);

// Deletes `name` in the folder open as `dir_fd` with everything below it, never following a
// symbolic link: a link is removed as the link itself, and folders are opened with O_NOFOLLOW
// relative to their parent, so a folder swapped for a link meanwhile fails instead of being
// followed. The first failure stops the removal.
Status remove_tree_at(int dir_fd, const std::string& name);
// remove_tree_at of the last component of `path` in its parent folder.
Status remove_tree(const std::filesystem::path& path);

// Which file a path or descriptor names: device and inode.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }
Result<FileId> file_id_no_follow(const std::filesystem::path& path);
Result<FileId> file_id_of(int fd);

namespace detail {
// Whether a failed rename is worth retrying after a pause (another program briefly holding the
// target). Linux has no such transient errors, so this is always false here.
bool rename_is_transient(int error_code);
}  // namespace detail

}  // namespace ostrel::base
