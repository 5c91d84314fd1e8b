// Output naming: the file lies directly in the directory, its name holds no
// "/" or NUL, and its extension is one of the three or none.
#include "download.h"
#include "fuzz/fuzz_check.h"

using namespace quernfeld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte gives the title's length, so that titles may hold any
  // byte, NUL included.
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view title = rest.substr(0, data[0]);
  std::string_view type = rest.substr(title.size());
  std::string path = OutputPath("./output", title, type);
  fuzz::Check(path.rfind("./output/", 0) == 0, "in the directory");
  std::string name = path.substr(9);
  fuzz::Check(name.find('/') == std::string::npos, "no separator");
  fuzz::Check(name.find('\0') == std::string::npos, "no NUL");
  fuzz::Check(name.size() >= title.size() + 1, "the title is kept");
  std::string ext = name.substr(title.size() + 1);
  fuzz::Check(ext.empty() || ext == "mp4" || ext == "webm" || ext == "3gpp",
              "extension");
  fuzz::Check(ext.empty() || type.find(ext) != std::string_view::npos,
              "extension from the type");
  return 0;
}
