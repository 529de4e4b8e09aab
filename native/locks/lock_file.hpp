// Lock files under the shared temporary directory, opened so that nobody
// else's symlink, hard link or directory can send the lock record elsewhere.
#pragma once

#include <string>
#include <string_view>

#include "support/descriptor.hpp"
#include "support/result.hpp"

namespace tarnwick {

// Where the lock file of a (trimmed) name lives: in the temporary directory
// as the environment names it now, "tarnwick/locks/{hex of the name}.lock".
class LockFilePlace {
 public:
  explicit LockFilePlace(std::string_view name);

  const std::string& temporary_directory() const { return temporary_; }
  // temporary_directory()/tarnwick/locks
  const std::string& directory() const { return directory_; }
  const std::string& file_name() const { return file_name_; }
  const std::string& path() const { return path_; }

 private:
  std::string temporary_;
  std::string directory_;
  std::string file_name_;
  std::string path_;
};

// The lock file, open for reading and writing, created when missing and never
// truncated here. Below the temporary directory nothing is followed through a
// symlink, and the directories and the file must belong to this user or to
// root; the file must be a regular file with one link. Directories are
// created only when missing. Failures read "failed to create Tarnwick lock
// directory: {}" or "failed to open Tarnwick lock file: {}".
Result<Descriptor> open_lock_file(const LockFilePlace& place);

}  // namespace tarnwick
