/*
 * Builds the final, part and working names of a download as plain strings, and recognises a
 * working name again from its text alone. WorkingPath and IsWorkingName mirror each other: both
 * compute the check through AppendCheck, from the final name without its directory, so a change to
 * one must be matched in the other. FinalPath cuts titles to the limit that its caller passes,
 * which NameMax can supply.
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

// The check of a working name's count: a letter, then two letters or
// digits, of a hash (FNV-1a) of the final name and the count.
void AppendCheck(std::string_view final_name, std::string_view count,
                 std::string* out) {
  // A name left by an earlier run is recognised only while this hash, its input order and the
  // digits drawn from it stay the same.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char c) { h = (h ^ c) * 0x100000001b3ULL; };
  for (char c : final_name) mix(static_cast<unsigned char>(c));
  mix('.');
  for (char c : count) mix(static_cast<unsigned char>(c));
  out->push_back(static_cast<char>('a' + h % 26));
  h /= 26;
  for (size_t i = 1; i < kCheckSize; ++i, h /= 36)
    out->push_back(kDigits[h % 36]);
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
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
  // With "mp4" and a limit of 255, `fixed` is 18, so a title over 237 bytes is cut. The second
  // test keeps the subtraction below from wrapping.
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
  const size_t count_at = path.size();
  // Lowest digit first: 7 gives "70000", 36 gives "01000". Higher digits are dropped, so counts
  // repeat after 36^5.
  for (size_t i = 0; i < kTokenSize - kCheckSize; ++i, n /= 36)
    path.push_back(kDigits[n % 36]);
  const std::string count = path.substr(count_at);
  AppendCheck(BaseName(final_path), count, &path);
  path.append(kPartSuffix);
  return path;
}

bool IsWorkingName(std::string_view name, std::string* final_name) {
  const size_t tail = kNameRoom;
  // Equality is refused too, as the final name would be empty; past this test no offset below can
  // wrap.
  if (name.size() <= tail ||
      name.substr(name.size() - kPartSuffix.size()) != kPartSuffix)
    return false;
  std::string_view token =
      name.substr(name.size() - kPartSuffix.size() - kTokenSize, kTokenSize);
  if (name[name.size() - tail] != '.' ||
      !std::all_of(token.begin(), token.end(), IsTokenChar))
    return false;
  std::string_view final = name.substr(0, name.size() - tail);
  std::string_view count = token.substr(0, kTokenSize - kCheckSize);
  std::string check;
  AppendCheck(final, count, &check);
  if (token.substr(kTokenSize - kCheckSize) != check) return false;
  final_name->assign(final);
  return true;
}

size_t NameMax(const std::string& dir) {
  constexpr size_t kCommon = 255;
  for (std::string d = dir;; d = DirName(d)) {
    // pathconf returns -1 both for no limit and for a failure; only an errno still zero tells them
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
