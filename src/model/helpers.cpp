#include "model/helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/codecs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace ostrel::model {

namespace {

constexpr std::string_view TEMP_LETTERS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int TEMP_NAME_ATTEMPTS = 64;
// Pauses before the second, third and fourth rename when the failure is transient.
constexpr std::array<std::chrono::milliseconds, 3> RENAME_PAUSES = {
    std::chrono::milliseconds(8), std::chrono::milliseconds(24), std::chrono::milliseconds(64)};

std::string temp_name() {
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) {
    name += TEMP_LETTERS[base::random_below(static_cast<std::uint32_t>(TEMP_LETTERS.size()))];
  }
  return name;
}

bool is_forbidden_name_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Removes the temporary file when the write did not complete.
class TempFile {
 public:
  TempFile(int dir_fd, std::string name, int fd) : dir_fd_(dir_fd), name_(std::move(name)), fd_(fd) {}
  ~TempFile() {
    close_fd();
    if (!kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int close_fd() {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void keep() { kept_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  int fd_;
  bool kept_ = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Status write_fully(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

namespace detail {
bool rename_is_transient(int) { return false; }
}  // namespace detail

Status write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return fail(Error::system(errno));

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

  if (auto written = write_fully(temp->fd(), bytes); !written) return written;
  if (::fsync(temp->fd()) != 0) return fail(Error::system(errno));
  if (temp->close_fd() != 0) return fail(Error::system(errno));

  const std::string target(name);
  for (std::size_t attempt = 0;; ++attempt) {
    if (::renameat(dir_fd.get(), temp->name().c_str(), dir_fd.get(), target.c_str()) == 0) break;
    const int error = errno;
    if (!detail::rename_is_transient(error) || attempt >= RENAME_PAUSES.size()) {
      return fail(Error::system(error));
    }
    std::this_thread::sleep_for(RENAME_PAUSES[attempt]);
  }
  temp->keep();
  // The rename itself reaches the disk with the folder; a failure here loses nothing that a
  // reader could see, so it is not reported.
  ::fsync(dir_fd.get());
  return {};
}

std::string random_id() {
  auto bytes = base::random_array<16>();
  return base::base64url_encode(bytes);
}

bool is_random_id(std::string_view text) {
  if (text.size() != 22) return false;
  auto decoded = base::base64url_decode(text);
  return decoded && decoded->size() == 16;
}

std::uint64_t unix_now() { return base::unix_now(); }

Status check_name(std::string_view text) {
  if (base::trim_white_space(text).empty()) return fail(std::string(NAME_MESSAGE));
  auto scalars = base::decode_utf8(text);
  if (!scalars || scalars->size() > MAX_NAME_CHARS) return fail(std::string(NAME_MESSAGE));
  for (char32_t c : *scalars) {
    if (is_forbidden_name_char(c)) return fail(std::string(NAME_MESSAGE));
  }
  return {};
}

}  // namespace ostrel::model
