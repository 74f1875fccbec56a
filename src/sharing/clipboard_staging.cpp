#include "sharing/clipboard_staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "files/send_list.hpp"
#include "model/outbox/record.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sharing/clipboard_read.hpp"

namespace ostrel::sharing {

namespace {

constexpr std::string_view NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";
// Tries of a fresh name before the clash itself is the error; 36^6 names make a second try rare.
constexpr int STAGING_NAME_TRIES = 64;

std::unexpected<Error> system_failure(int error) { return std::unexpected(Error::system(error)); }
std::unexpected<Error> link_refused() { return fail(std::string(files::LINK_MESSAGE)); }

std::string staging_name() {
  std::string name(STAGING_PREFIX);
  for (std::size_t i = 0; i < STAGING_SUFFIX_CHARS; ++i) {
    name += NAME_CHARS[base::random_below(static_cast<std::uint32_t>(NAME_CHARS.size()))];
  }
  return name;
}

// The clipboard folder, created when missing, open without following a link at its last part.
Result<base::FileHandle> open_clipboard_dir(const std::filesystem::path& clipboard_dir) {
  if (Status made = base::make_private_dir(clipboard_dir); !made) return system_failure(made.error().code);
  auto st = base::stat_no_follow(clipboard_dir);
  if (!st) return system_failure(st.error().code);
  if (S_ISLNK(st->st_mode)) return link_refused();
  base::FileHandle dir(::open(clipboard_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return system_failure(errno);
  return dir;
}

// A new "clip-" folder in the folder open as `dir`: its name, and the folder open.
Result<std::pair<std::string, base::FileHandle>> make_staging_dir(int dir) {
  for (int attempt = 0; attempt < STAGING_NAME_TRIES; ++attempt) {
    std::string name = staging_name();
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return system_failure(errno);
    }
    base::FileHandle folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      const int error = errno;
      (void)base::remove_tree_at(dir, name);
      return system_failure(error);
    }
    return std::make_pair(std::move(name), std::move(folder));
  }
  return system_failure(EEXIST);
}

Status write_new_file(int folder, const ClipboardFile& file) {
  base::FileHandle out(::openat(folder, file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return system_failure(errno);
  if (Status written = base::write_all(out.get(), file.data); !written) return system_failure(written.error().code);
  if (Status closed = out.close(); !closed) return system_failure(closed.error().code);
  return {};
}

// Whether `path` lies inside `folder`: every component of the folder begins the path.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto [folder_end, path_at] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end() && path_at != path.end();
}

bool record_uses(const model::Record& record, const std::filesystem::path& folder) {
  const auto* send = std::get_if<model::SendPayload>(&record.payload);
  if (send == nullptr) return false;
  return std::ranges::any_of(send->prepared.sources,
                             [&folder](const files::Source& source) { return inside(source.path, folder); });
}

// The marker in the staging folder `name` of the folder open as `dir`: its text, or nothing when
// the folder is to be kept whatever the jobs say (no marker that is a regular file, or a marker
// that is not MARKER_BYTES long).
Result<std::optional<std::string>> read_marker(int dir, const std::string& name) {
  base::FileHandle folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return system_failure(errno);
  const std::string marker(MARKER_NAME);
  struct stat followed {};
  if (::fstatat(folder.get(), marker.c_str(), &followed, 0) != 0 || !S_ISREG(followed.st_mode)) {
    return std::optional<std::string>();
  }
  struct stat own {};
  if (::fstatat(folder.get(), marker.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(errno);
  if (S_ISLNK(own.st_mode)) return link_refused();
  base::FileHandle file(::openat(folder.get(), marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return system_failure(errno);
  // One byte more than a marker's length shows a longer one without reading it all.
  Bytes text(MARKER_BYTES + 1);
  auto read = base::read_full_at(file.get(), text, 0);
  if (!read) return std::unexpected(std::move(read.error()));
  text.resize(*read);
  std::string marker_text(as_text(text));
  if (!base::is_valid_utf8(marker_text)) return system_failure(EILSEQ);
  if (marker_text.size() != MARKER_BYTES) return std::optional<std::string>();
  return std::optional<std::string>(std::move(marker_text));
}

// The kind of the entry `name` of the folder open as `dir`, from the listing when it says.
Result<unsigned char> entry_type(int dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type;
  struct stat st {};
  if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(errno);
  if (S_ISDIR(st.st_mode)) return static_cast<unsigned char>(DT_DIR);
  if (S_ISLNK(st.st_mode)) return static_cast<unsigned char>(DT_LNK);
  return static_cast<unsigned char>(DT_REG);
}

// Whether the staging folder `name` of the folder open as `dir` (at `path`) is to be deleted.
Result<bool> stale(model::Core& core, int dir, const std::string& name, const std::filesystem::path& path) {
  struct stat own {};
  if (::fstatat(dir, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return system_failure(errno);
  if (S_ISLNK(own.st_mode)) return link_refused();
  if (!S_ISDIR(own.st_mode)) return false;
  auto marker = read_marker(dir, name);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (!*marker) return false;
  auto state = core.lock();
  return !job_uses_staging(state->jobs, **marker, path);
}

}  // namespace

StagingFolder::~StagingFolder() {
  if (!kept_ && !path_.empty()) (void)base::remove_tree(path_);
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), kept_(std::exchange(other.kept_, false)) {}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    if (!kept_ && !path_.empty()) (void)base::remove_tree(path_);
    path_ = std::exchange(other.path_, {});
    kept_ = std::exchange(other.kept_, false);
  }
  return *this;
}

Result<StagedFiles> stage_clipboard_files(const std::filesystem::path& clipboard_dir,
                                          std::vector<ClipboardFile> files) {
  auto dir = open_clipboard_dir(clipboard_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto made = make_staging_dir(dir->get());
  if (!made) return std::unexpected(std::move(made.error()));
  auto& [name, folder] = *made;
  StagedFiles staged{StagingFolder(clipboard_dir / name), {}};
  staged.paths.reserve(files.size());
  for (ClipboardFile& file : files) {
    if (Status written = write_new_file(folder.get(), file); !written) return std::unexpected(std::move(written.error()));
    staged.paths.push_back(staged.folder.path() / file.name);
    file.data = FileBytes();  // the draft's copy is on disk now
  }
  return staged;
}

bool job_uses_staging(const std::vector<model::Job>& jobs, std::string_view marker, const std::filesystem::path& folder) {
  return std::ranges::any_of(jobs, [&](const model::Job& job) {
    if (!job.active()) return false;
    return job.id() == marker || (job.record && record_uses(*job.record, folder));
  });
}

Status prune_clipboard_jobs(model::Core& core) {
  const std::filesystem::path clipboard_dir = core.data_dir / CLIPBOARD_DIR;
  struct stat followed {};
  if (::stat(clipboard_dir.c_str(), &followed) != 0) return {};
  auto own = base::stat_no_follow(clipboard_dir);
  if (!own) return std::unexpected(std::move(own.error()));
  if (S_ISLNK(own->st_mode)) return link_refused();
  auto canonical = base::canonical_path(clipboard_dir);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  base::FileHandle opened(::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return system_failure(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(opened.get()), ::closedir);
  if (!listing) return system_failure(errno);
  opened.release();  // closedir closes it
  const int dir = ::dirfd(listing.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return system_failure(errno);
      return {};
    }
    const std::string name(entry->d_name);
    if (!name.starts_with(STAGING_PREFIX)) continue;
    auto type = entry_type(dir, *entry);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type != DT_DIR) continue;  // files, and links to folders, are not staging folders
    auto remove = stale(core, dir, name, *canonical / name);
    if (!remove) return std::unexpected(std::move(remove.error()));
    if (*remove) {
      if (Status removed = base::remove_tree_at(dir, name); !removed) return removed;
    }
  }
}

runtime::Task<void> run_clipboard_sweep(std::shared_ptr<model::Core> core) {
  runtime::Clock& clock = *core->lock()->clock;
  for (;;) {
    auto sweep = [core] { return prune_clipboard_jobs(*core); };
    (void)co_await runtime::spawn_blocking(std::move(sweep));
    if (!co_await runtime::sleep_or_shutdown(clock, core->closing, CLIPBOARD_SWEEP_PAUSE)) co_return;
  }
}

}  // namespace ostrel::sharing
