// Directories of the output: making them with their parents, and naming a
// path's directory. Thread-safe; errors read "mkdir path: description".
#ifndef QUERNFELD_OUTPUT_DIRS_H_
#define QUERNFELD_OUTPUT_DIRS_H_

#include <string>
#include <string_view>

#include "util/error.h"

namespace quernfeld::output {

// Makes `dir` and its missing parents. An existing directory is no error; a
// plain file in the way is ("mkdir ./output: not a directory"). A symlink
// to a directory counts as the directory.
Error MakeDirs(const std::string& dir);

// `path` without its last element; "." when it holds no "/".
std::string DirName(std::string_view path);

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_DIRS_H_
