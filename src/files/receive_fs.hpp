#pragma once
// The file-system calls of a receive, behind one narrow interface.
//
// Every disk access of receiving goes through a ReceiveFs, so tests can make chosen operations
// fail (a full disk, an I/O error, a name taken in a race) while the rest run on a real
// temporary folder. Calls block: the receive makes them on the blocking pool. An implementation
// may be called from several threads at once (a receive saves several small files together); it
// must outlive every receive that uses it (a job of an abandoned receive may still be finishing).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"

namespace ostrel::files {

class ReceiveFs {
 public:
  virtual ~ReceiveFs() = default;

  // The folder and every missing parent (0700); an existing folder is kept.
  virtual Status create_folders(const std::filesystem::path& folder) = 0;
  // One new folder (0700); EEXIST when anything is there already.
  virtual Status create_folder(const std::filesystem::path& folder) = 0;
  // A new file (0600) open for writing; EEXIST when anything is there already.
  virtual Result<base::FileHandle> create_file(const std::filesystem::path& file) = 0;
  // An unnamed file inside `folder`, open for reading and writing, gone when its last handle
  // closes.
  virtual Result<base::FileHandle> create_temp_file(const std::filesystem::path& folder) = 0;
  // Sets aside room on disk for the first `bytes` bytes of the file, leaving its size as it is.
  // Writes into reserved room skip the file system's allocation on the way (a large file then
  // saves about twice as fast); where the file system can't reserve, they allocate as before.
  virtual void reserve(int fd, std::uint64_t bytes) = 0;
  // Writes all of `data` at the file's position.
  virtual Status write(int fd, ByteView data) = 0;
  // Moves `from` to `to`, never replacing anything (EEXIST then).
  virtual Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Whether something is at `path` (its own metadata can be read; a link is not followed).
  virtual bool exists(const std::filesystem::path& path) = 0;
  virtual Status set_xattr(const std::filesystem::path& path, std::string_view name, ByteView value) = 0;
  // Removes `path` with everything below it, as far as it can.
  virtual void remove_all(const std::filesystem::path& path) = 0;
};

// The system's file system. Lives for the whole process.
ReceiveFs& real_receive_fs();

}  // namespace ostrel::files
