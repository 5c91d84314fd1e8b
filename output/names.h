// The names of a download's files in the output directory: the final name
// after the title, the part name that keeps what arrived of a download that
// did not finish, and the working name that only one download, of any
// process, ever writes under. Each is made to fit the directory's limit on
// a name. Pure functions, but for NameMax, which asks the file system.
#ifndef QUERNFELD_OUTPUT_NAMES_H_
#define QUERNFELD_OUTPUT_NAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quernfeld::output {

// What a part name adds to its final name.
constexpr std::string_view kPartSuffix = ".part";
// A working name is "FINAL.TOKEN.part", TOKEN this many letters and digits:
// a count, then a check of the final name and the count, whose first
// character is a letter, so that no date or number is ever a token.
constexpr size_t kTokenSize = 8;
constexpr size_t kCheckSize = 3;
// The most that any name of a download adds to its final name.
constexpr size_t kNameRoom = 1 + kTokenSize + kPartSuffix.size();

// "destDir/title.ext" (`ext` may be empty; the dot stays), where "/" and
// NUL in the title become "_", so that the file lies directly in `destDir`
// and its name is not cut short. When the name with kNameRoom more would be
// longer than `name_max` bytes, the title is cut between two characters
// until it fits, and `*shortened` (when given) says so; the extension
// stays, and a limit too small for it cuts nothing.
std::string FinalPath(std::string_view destDir, std::string_view title,
                      std::string_view ext, size_t name_max = SIZE_MAX,
                      bool* shortened = nullptr);

// "FINAL.part".
std::string PartPath(std::string_view final_path);

// "FINAL.TOKEN.part", TOKEN the lowest kTokenSize - kCheckSize letters of
// `n` in base 36, the lowest first, then their check.
std::string WorkingPath(std::string_view final_path, uint64_t n);

// Whether `name` is a working name, its check met: a name that a person
// gives a file ("notes.20240101.part") meets it once in 33,696 at most, a
// date or a number never; its final name, without the directory, into
// `*final_name`.
bool IsWorkingName(std::string_view name, std::string* final_name);

// The longest file name, in bytes, that the file system of `dir` takes, as
// pathconf tells it; asked of the nearest parent that exists when `dir`
// does not (its file system is where `dir` would be made). SIZE_MAX when
// there is no limit; 255, the most common one, when no answer comes.
size_t NameMax(const std::string& dir);

}  // namespace quernfeld::output

#endif  // QUERNFELD_OUTPUT_NAMES_H_
