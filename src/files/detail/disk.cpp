/*
 * Deletes a folder on the blocking pool, holding the disk's lock alone, and discards the outcome.
 */
#include "files/detail/disk.hpp"

namespace ostrel::files::detail {

Task<void> remove_on_disk(DiskPtr disk, std::filesystem::path folder) {
  auto remove = [folder](ReceiveFs& fs) { fs.remove_all(folder); };
  (void)co_await on_disk(std::move(disk), std::move(remove));
}

}  // namespace ostrel::files::detail
