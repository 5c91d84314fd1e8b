/*
 * Builds a directory chain from the top down: MakeDirs recurses on what DirName leaves of the
 * path, so that a parent is there before the mkdir below it.
 */
#include "output/dirs.h"

#include <errno.h>
#include <sys/stat.h>

namespace quernfeld::output {
namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::Errno("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirName(dir);
  // Ends the recursion: "a" has the parent "." and "/a" has "/", and neither is made.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent); !err.ok()) return err;
  }
  if (mkdir(dir.c_str(), 0777) != 0) {
    // Saved first, as the stat in IsDir may overwrite errno.
    int err = errno;
    // Another download may have made it in the meantime.
    if (err == EEXIST && IsDir(dir)) return Error();
    return Error::Errno("mkdir", dir, err);
  }
  return Error();
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace quernfeld::output
