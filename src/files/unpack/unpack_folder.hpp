#pragma once
// Unpacking a received folder archive into the entries of the offered file list.
//
// `unpack_folder` accepts the archive only if it is exactly what the `Manifest` describes: the
// same entries in the same order, with the same names, kinds and sizes, each file matching its
// expected BLAKE3 hash. It checks the end records itself before the ZIP reader parses anything,
// so that a directory larger than the offer allows is refused unread. Names in the archive are
// only compared: every path it creates comes from the `Manifest`, whose paths have passed
// validate_manifest. Entries are created strictly in list order, so the root always holds a
// prefix of the list.
//
// `run_unpack` runs it on the blocking pool; when the receive that awaits it is dropped, its
// token is cancelled and the unpacking stops before the next entry or the next read of at most
// 262,144 bytes, then removes the staging folder.

#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "crypto/blake3.hpp"
#include "files/manifest.hpp"
#include "files/receive_fs.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::files {

inline constexpr std::size_t UNPACK_BUFFER_SIZE = 262'144;
// Room in the central directory for each entry's fixed fields and extra fields, beyond its name.
inline constexpr std::uint64_t DIRECTORY_BYTES_PER_ENTRY = 256;
inline constexpr std::uint64_t DIRECTORY_ALLOWANCE = 4'194'304;

// Unpacks `archive` (owned; closing it deletes an unnamed temporary file) into `root`, creating
// `entries` there through `fs`. `expected` holds one hash per file entry, in list order. Blocking.
Status unpack_folder(base::FileHandle archive, const std::vector<crypto::Blake3Digest>& expected,
                     const std::filesystem::path& root, const std::vector<Entry>& entries,
                     const runtime::CancellationToken& token, ReceiveFs& fs = real_receive_fs());

// Called by the unpacking job once everything is unpacked, to give the staging folder back to
// the receive; false when the receive has been dropped and nobody will take it.
using TakeStaging = std::function<bool(const std::filesystem::path& staging)>;

// Unpacks on the blocking pool and hands `staging` back, or removes `staging` with everything in
// it and gives the message. `root` lies inside `staging`. `fs` must outlive the blocking job,
// which may still be finishing after an abandoned call. With `take`, the job hands the folder
// over itself, so that a receive dropped just as the unpacking ends never leaves it behind: a
// folder `take` refuses is removed and the result is "Transfer cancelled.".
runtime::Task<Result<std::filesystem::path>> run_unpack(base::FileHandle archive,
                                                        std::vector<crypto::Blake3Digest> expected,
                                                        std::filesystem::path staging, std::filesystem::path root,
                                                        Manifest manifest, ReceiveFs& fs = real_receive_fs(),
                                                        TakeStaging take = {});

}  // namespace ostrel::files
