// Naming a file made without a name (O_TMPFILE), and telling two stats of
// one file apart from two files. Thread-safe.
#ifndef QUERNFELD_OUTPUT_LINK_H_
#define QUERNFELD_OUTPUT_LINK_H_

#include <sys/stat.h>

#include <string>

namespace quernfeld::output {

// Whether files can be written without a name and named at the end: the
// name is given through /proc where the kernel cannot do it from the
// descriptor, and a container may lack /proc.
bool CanNameUnnamed();

// Gives the unnamed file of `fd` the name `path`, which must be free.
// Returns 0 or the errno (EEXIST when something has the name).
int LinkUnnamed(int fd, const std::string& path);

// Whether `a` and `b` are stats of one file.
bool SameFile(const struct stat& a, const struct stat& b);

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_LINK_H_
