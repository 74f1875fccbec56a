#pragma once
// Until folder unpacking is in, a folder-mode receive ends here with a failure.

#include <filesystem>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "crypto/blake3.hpp"
#include "files/manifest.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::files {

// Removes `staging` and fails, as a failed unpacking does.
runtime::Task<Result<std::filesystem::path>> unpack_stand_in(base::FileHandle archive,
                                                             std::vector<crypto::Blake3Digest> expected,
                                                             std::filesystem::path staging, std::filesystem::path root,
                                                             Manifest manifest);

}  // namespace ostrel::files
