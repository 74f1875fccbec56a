/*
 * Checks a received ZIP archive against the offered entries and writes its files and folders below
 * the root. unpack_folder has check_end_records look at the raw tail first, then opens the
 * ZipReader, compares counts and data regions, and walks archive and list by the same index, with
 * unpack_file hashing, writing and closing each file. The first failure ends the walk and leaves
 * in place what was already created; run_unpack is the one that then removes the staging folder.
 * One buffer serves the whole walk.
 */
#include "files/unpack/unpack_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include "base/fs.hpp"
#include "files/pack/zip_format.hpp"
#include "files/receive.hpp"
#include "files/unpack/zip_reader.hpp"

namespace ostrel::files {
namespace {

using zip::detail::get16;
using zip::detail::get32;
using zip::detail::get64;

constexpr std::string_view INVALID_DATA = "Invalid folder data.";
constexpr std::string_view UNEXPECTED_ENTRIES = "Unexpected folder entries.";
constexpr std::string_view INVALID_DIRECTORY = "Invalid folder directory.";
constexpr std::string_view INVALID_LARGE_DIRECTORY = "Invalid large folder directory.";
constexpr std::string_view MISSING_DIRECTORY = "Missing folder directory.";
constexpr std::string_view UNREADABLE = "Couldn't read the folder.";
constexpr std::string_view MISMATCH = "Folder contents don't match the offer.";
constexpr std::string_view FOLDER_DATA = "Unexpected folder data.";
constexpr std::string_view CANT_CREATE = "Couldn't create a received file.";
constexpr std::string_view INCOMPLETE = "A file in the folder was incomplete.";
constexpr std::string_view CANT_SAVE = "Couldn't save the folder. Check free space.";
constexpr std::string_view UNVERIFIED = "A file in the folder didn't pass verification.";
constexpr std::string_view CANCELLED = "Transfer cancelled.";

std::unexpected<Error> refuse(std::string_view message) { return fail(std::string(message)); }
std::unexpected<Error> cancelled() { return fail(std::string(CANCELLED), ErrorKind::Cancelled); }

// Exactly out.size() bytes at `offset`.
Status read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  auto read = base::read_full_at(fd, out, offset);
  if (!read) return std::unexpected(read.error());
  if (*read < out.size()) return fail("read: unexpected end of file", ErrorKind::System);
  return {};
}

// Steps 1 to 5: the end records, read before the ZIP reader parses anything.
Status check_end_records(int fd, std::uint64_t count) {
  // The limit comes from the offer and not from the archive: 3 entries allow 256 * 3 + 4,194,304 =
  // 4,195,072 bytes of directory.
  const std::uint64_t bound = DIRECTORY_BYTES_PER_ENTRY * count + DIRECTORY_ALLOWANCE;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::system(errno, "stat"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < zip::END_SIZE) return std::unexpected(Error::system(EINVAL, "seek"));
  const std::uint64_t end_at = size - zip::END_SIZE;

  std::uint8_t end[zip::END_SIZE];
  if (auto st = read_at(fd, end_at, end); !st) return st;
  // The end record is expected in the last bytes of the file, so the archive can have no trailing
  // comment; the comment's length stands at offset 20 and must be 0.
  if (get32(end, 0) != zip::END_SIGNATURE || get16(end, 20) != 0) return refuse(INVALID_DATA);
  const std::uint16_t classic_count = get16(end, 10);
  const std::uint32_t classic_size = get32(end, 12);
  // The highest value of a classic field means that the real one stands in the zip64 record, so it
  // passes here and is settled below.
  if (classic_count != zip::MAX16 && classic_count != count) return refuse(UNEXPECTED_ENTRIES);
  if (classic_size != zip::MAX32 && classic_size > bound) return refuse(INVALID_DIRECTORY);

  // A file too short for a locator skips this block. ZipReader::open still refuses placeholder
  // values there, as no zip64 record can supply the real ones.
  if (end_at >= zip::ZIP64_LOCATOR_SIZE) {
    std::uint8_t locator[zip::ZIP64_LOCATOR_SIZE];
    if (auto st = read_at(fd, end_at - zip::ZIP64_LOCATOR_SIZE, locator); !st) return st;
    if (get32(locator, 0) == zip::ZIP64_LOCATOR_SIGNATURE) {
      std::uint8_t record[zip::ZIP64_END_SIZE];
      if (auto st = read_at(fd, get64(locator, 8), record); !st) return st;
      if (get32(record, 0) != zip::ZIP64_END_SIGNATURE || get64(record, 32) != count || get64(record, 40) > bound) {
        return refuse(INVALID_LARGE_DIRECTORY);
      }
    } else if (classic_count != count || classic_size == zip::MAX32) {
      // Without a zip64 locator the classic fields must give the count and the size themselves.
      return refuse(MISSING_DIRECTORY);
    }
  }
  return {};
}

// Whether the archive entry may stand for the list entry.
bool matches(const zip::ZipEntryInfo& info, const Entry& entry) {
  // The archive marks a folder by a trailing slash that the list leaves out, so a listed folder
  // "a/b" must appear as "a/b/". A folder has no size in the list and must state 0 bytes; a Unix
  // type of 0 means that none is stated, and is accepted.
  const std::string expected = entry.is_folder() ? entry.path + "/" : entry.path;
  const bool named_as_folder = !info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\');
  const std::uint32_t type = info.unix_type();
  const std::uint32_t kind = entry.is_folder() ? zip::UNIX_FOLDER : zip::UNIX_REGULAR;
  return info.name == expected && named_as_folder == entry.is_folder() && !info.is_symlink() && !info.encrypted() &&
         (info.method == zip::METHOD_STORED || info.method == zip::METHOD_DEFLATED) &&
         (type == 0 || type == kind) && info.uncompressed == entry.bytes.value_or(0);
}

// Reads exactly out.size() bytes of an entry's data.
Status read_entry_exact(zip::ZipEntryReader& reader, std::span<std::uint8_t> out) {
  // One read may give less than asked for, so the span shrinks until it is full. A read of 0 bytes
  // before that means the entry holds less than the list says.
  while (!out.empty()) {
    auto got = reader.read(out);
    if (!got) return std::unexpected(got.error().wrapped(std::string(INCOMPLETE)));
    if (*got == 0) return refuse(INCOMPLETE);
    out = out.subspan(*got);
  }
  return {};
}

Status unpack_file(ReceiveFs& fs, zip::ZipEntryReader& reader, const std::filesystem::path& target,
                   std::uint64_t size, std::span<std::uint8_t> buffer, const crypto::Blake3Digest* expected,
                   const runtime::CancellationToken& token) {
  auto file = fs.create_file(target);
  if (!file) return std::unexpected(file.error().wrapped(std::string(CANT_CREATE)));
  // A file that fits in the buffer is written in a single block, so space is reserved for larger
  // ones only.
  if (size > buffer.size()) fs.reserve(file->get(), size);
  crypto::Blake3Hasher hasher;
  // With the 262,144-byte buffer, a file of 600,000 bytes goes through as blocks of 262,144,
  // 262,144 and 75,712. An empty file skips the loop but is still created and verified.
  for (std::uint64_t left = size; left > 0;) {
    if (token.is_cancelled()) return cancelled();
    const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const auto block = buffer.first(m);
    if (auto st = read_entry_exact(reader, block); !st) return st;
    hasher.update(block);
    if (auto st = fs.write(file->get(), block); !st) return std::unexpected(st.error().wrapped(std::string(CANT_SAVE)));
    left -= m;
  }
  // The read that meets the end of the data checks the entry's CRC-32.
  auto extra = reader.read(buffer.first(1));
  if (!extra) return std::unexpected(extra.error());
  // A byte beyond the listed size is refused like a wrong hash. The null test must come before the
  // comparison that dereferences the pointer.
  if (*extra != 0 || expected == nullptr || hasher.finalize32() != *expected) return refuse(UNVERIFIED);
  // Closing by hand lets an error that shows only at close fail the file, and mark_downloaded then
  // sees a file that is complete and verified.
  if (auto st = file->close(); !st) return std::unexpected(st.error().wrapped(std::string(CANT_SAVE)));
  mark_downloaded(fs, target);
  return {};
}

}  // namespace

Status unpack_folder(base::FileHandle archive, const std::vector<crypto::Blake3Digest>& expected,
                     const std::filesystem::path& root, const std::vector<Entry>& entries,
                     const runtime::CancellationToken& token, ReceiveFs& fs) {
  if (auto st = check_end_records(archive.get(), entries.size()); !st) return st;

  auto opened = zip::ZipReader::open(archive.get());
  if (!opened) return std::unexpected(opened.error().wrapped(std::string(UNREADABLE)));
  zip::ZipReader& reader = *opened;
  if (reader.size() != entries.size() || reader.leading_bytes() != 0) return refuse(MISMATCH);
  // Regions are compared for the whole archive before the first entry is created, so no two
  // entries can draw on the same archive bytes.
  auto disjoint = reader.regions_are_disjoint();
  if (!disjoint) return std::unexpected(disjoint.error());
  if (!*disjoint) return refuse(MISMATCH);

  Bytes buffer(UNPACK_BUFFER_SIZE);
  // Counts files only, as folders have no hash: in a list of folder, file, folder, file, the
  // entries at 1 and 3 take hashes 0 and 1.
  std::size_t next_hash = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (token.is_cancelled()) return cancelled();
    if (!matches(reader.entry(i), entry)) return refuse(MISMATCH);
    auto data = reader.open_entry(i);
    if (!data) return std::unexpected(data.error());
    const std::filesystem::path target = root / entry.path;

    if (entry.is_folder()) {
      // The buffer isn't empty, so this read really reaches the end of the data and checks the
      // folder entry's CRC-32 too.
      auto got = data->read(buffer);
      if (!got) return std::unexpected(got.error());
      if (*got != 0) return refuse(FOLDER_DATA);
      if (auto st = fs.create_folder(target); !st) return st;
      continue;
    }
    // When the hashes run out the pointer is null, and unpack_file refuses the file as unverified.
    const crypto::Blake3Digest* hash = next_hash < expected.size() ? &expected[next_hash] : nullptr;
    if (auto st = unpack_file(fs, *data, target, *entry.bytes, buffer, hash, token); !st) return st;
    ++next_hash;
  }
  return {};
}

runtime::Task<Result<std::filesystem::path>> run_unpack(base::FileHandle archive,
                                                        std::vector<crypto::Blake3Digest> expected,
                                                        std::filesystem::path staging, std::filesystem::path root,
                                                        Manifest manifest, ReceiveFs& fs, TakeStaging take) {
  runtime::CancellationToken token;
  runtime::CancelOnExit guard(token);
  // The job owns all it uses except fs, because this coroutine may be gone while the job still
  // runs; guard then cancels the token that the job shares.
  auto job = [archive = std::move(archive), expected = std::move(expected), staging = std::move(staging),
              root = std::move(root), entries = std::move(manifest.entries), token, &fs,
              take = std::move(take)]() mutable -> Result<std::filesystem::path> {
    auto st = unpack_folder(std::move(archive), expected, root, entries, token, fs);
    // A refused handover becomes an ordinary failure, so the branch below removes the folder. By
    // then unpack_folder has already closed the archive it was given.
    if (st && take && !take(staging)) st = cancelled();
    if (!st) {
      fs.remove_all(staging);
      return std::unexpected(st.error());
    }
    return staging;
  };
  // The awaitable is made in a statement of its own: GCC 12 destroys a lambda temporary twice
  // when it shares a full-expression with co_await.
  auto unpacking = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(unpacking);
}

}  // namespace ostrel::files
