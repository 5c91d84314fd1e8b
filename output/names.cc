/*
 * Builds a download's names by appending to its final path, and takes the longest form apart
 * again. When FinalPath cuts a title it leaves kNameRoom bytes free, so PartPath and WorkingPath
 * append without checking a limit. IsWorkingName mirrors WorkingPath's layout, so the two must
 * change together.
 */
#include "output/names.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "output/dirs.h"
#include "text/cut.h"

namespace quernfeld::output {
namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string FinalPath(std::string_view destDir, std::string_view title,
                      std::string_view ext, size_t name_max, bool* shortened) {
  std::string name(title);
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  // Room for the dot, the extension and the longest suffix of the names
  // made from this one, which must fit too.
  const size_t fixed = 1 + ext.size() + kNameRoom;
  // With "mp4", fixed is 1 + 3 + 14 = 18, so a limit of 255 leaves the title 237 bytes. The second
  // test keeps name_max - fixed from wrapping.
  bool cut = name.size() + fixed > name_max && name_max > fixed;
  if (cut) name.resize(text::PrefixInBytes(name, name_max - fixed));
  if (shortened) *shortened = cut;
  std::string path(destDir);
  path.append("/").append(name).append(".").append(ext);
  return path;
}

std::string PartPath(std::string_view final_path) {
  std::string path(final_path);
  path.append(kPartSuffix);
  return path;
}

std::string WorkingPath(std::string_view final_path, uint64_t n) {
  std::string path(final_path);
  path.push_back('.');
  // For n = 37 this gives "11000000"; digits past the eighth are dropped, so values 36^8 apart
  // share a token.
  for (size_t i = 0; i < kTokenSize; ++i, n /= 36) path.push_back(kDigits[n % 36]);
  path.append(kPartSuffix);
  return path;
}

bool IsWorkingName(std::string_view name, std::string* final_name) {
  const size_t tail = kNameRoom;
  // The length test comes first: the offsets below would wrap on a shorter name.
  if (name.size() <= tail || name.substr(name.size() - kPartSuffix.size()) !=
                                 kPartSuffix)
    return false;
  std::string_view token =
      name.substr(name.size() - kPartSuffix.size() - kTokenSize, kTokenSize);
  if (name[name.size() - tail] != '.' ||
      !std::all_of(token.begin(), token.end(), IsTokenChar))
    return false;
  final_name->assign(name.substr(0, name.size() - tail));
  return true;
}

size_t NameMax(const std::string& dir) {
  constexpr size_t kCommon = 255;
  for (std::string d = dir;; d = DirName(d)) {
    // pathconf returns -1 both for no limit and for failure; only a cleared errno tells them
    // apart.
    errno = 0;
    long max = pathconf(d.c_str(), _PC_NAME_MAX);
    if (max > 0) return static_cast<size_t>(max);
    if (errno == 0) return SIZE_MAX;  // no limit
    if (errno != ENOENT) return kCommon;
    if (d == "." || d == "/") return kCommon;
  }
}

}  // namespace quernfeld::output
