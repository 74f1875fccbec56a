/*
 * Gives up the archive handle, has the staging folder removed on a blocking thread, and then
 * returns the same error whatever the removal gave.
 */
#include "files/unpack_stand_in.hpp"

#include "files/receive_fs.hpp"

namespace ostrel::files {

runtime::Task<Result<std::filesystem::path>> unpack_stand_in(base::FileHandle archive,
                                                             std::vector<crypto::Blake3Digest>,
                                                             std::filesystem::path staging, std::filesystem::path,
                                                             Manifest) {
  // Released first, so this task no longer holds the archive during the removal.
  archive.reset();
  auto remove = [staging] { real_receive_fs().remove_all(staging); };
  (void)co_await runtime::spawn_blocking(std::move(remove));
  co_return fail("Couldn't read the folder.");
}

}  // namespace ostrel::files
