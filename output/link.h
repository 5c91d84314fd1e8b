// Naming a file made without a name (O_TMPFILE), telling two stats of one
// file apart from two files, and telling whether an open file of the output
// directory is still one that only its opener writes. Thread-safe.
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

// Locks the file open as `fd` (flock, without waiting) and tells whether it
// is one that only this descriptor's holder may write: a regular file whose
// one link is `path`, which still leads to it. Its stat goes into `*st`
// when given. A false may leave the lock taken; closing `fd` lets it go.
bool LockIfSole(int fd, const std::string& path, struct stat* st = nullptr);

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_LINK_H_
