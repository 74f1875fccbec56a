/*
 * Keeps the small mark file that ties a staging folder to an installation and a job. mark_staging
 * and read_staging_mark share one format, two lines that each end in a newline, so a change to one
 * needs the same change in the other. remove_staging sifts a directory listing by name, then by
 * type, then by mark, and leaves the last word to its callback.
 */
#include "files/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

#include "base/fs.hpp"
#include "files/receive.hpp"

namespace ostrel::files {
namespace {

constexpr std::size_t STAGING_SUFFIX = 6;
// A mark holds two short lines; anything longer is not one.
constexpr std::size_t MAX_MARK = 512;

bool is_staging_name(const std::string& name) {
  if (name.size() != STAGING_PREFIX.size() + STAGING_SUFFIX || !name.starts_with(STAGING_PREFIX)) return false;
  for (std::size_t i = STAGING_PREFIX.size(); i < name.size(); ++i) {
    // The cast is needed because isalnum is undefined for a negative char, which a non-ASCII byte
    // in a name can give.
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

Status mark_staging(ReceiveFs& fs, const std::filesystem::path& staging, const StagingOwner& owner) {
  auto file = fs.create_file(staging / std::string(STAGING_MARK));
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string text = owner.installation + "\n" + owner.job + "\n";
  return fs.write(file->get(), as_bytes(text));
}

std::optional<StagingOwner> read_staging_mark(const std::filesystem::path& staging) {
  auto file = base::open_no_follow(staging / std::string(STAGING_MARK), O_RDONLY);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_MARK)) {
    return std::nullopt;
  }
  char text[MAX_MARK];
  const ssize_t n = ::read(file->get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  const std::string_view content(text, static_cast<std::size_t>(n));
  const std::size_t first = content.find('\n');
  if (first == std::string_view::npos || !content.ends_with('\n')) return std::nullopt;
  // For "ab\ncd\n", first is 2 and the job takes 6 - 2 - 2 = 2 characters. With a single newline
  // the count wraps round to a huge number, substr gives an empty job, and the check below refuses
  // the mark.
  StagingOwner owner{std::string(content.substr(0, first)),
                     std::string(content.substr(first + 1, content.size() - first - 2))};
  if (owner.installation.empty() || owner.job.empty() || owner.job.find('\n') != std::string::npos) return std::nullopt;
  return owner;
}

void remove_staging(const std::filesystem::path& downloads, const std::function<bool(const StagingOwner&)>& remove,
                    ReceiveFs& fs) {
  std::error_code listing;
  // The error_code overloads keep a failing listing from throwing; the loop just ends there.
  for (std::filesystem::directory_iterator entry(downloads, listing), end; !listing && entry != end;
       entry.increment(listing)) {
    const std::filesystem::path folder = entry->path();
    if (!is_staging_name(folder.filename().string())) continue;
    auto st = base::stat_no_follow(folder);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto owner = read_staging_mark(folder);
    if (owner && remove(*owner)) fs.remove_all(folder);
  }
}

}  // namespace ostrel::files
