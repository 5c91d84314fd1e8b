// The bar label: valid UTF-8 without control characters, at most 20
// characters, then "...".
#include "download.h"
#include "fuzz/fuzz_check.h"

using namespace quernfeld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view title(reinterpret_cast<const char*>(data), size);
  std::string label = ShortFilename(title);
  // The size comes first: for a label under three bytes, size() - 3 would wrap around, here and in
  // the line below, which relies on this check having aborted.
  fuzz::Check(
      label.size() >= 3 && label.compare(label.size() - 3, 3, "...") == 0,
      "ends in ...");
  std::string_view kept(label.data(), label.size() - 3);
  fuzz::Check(fuzz::CountChars(kept) <= 20, "at most 20 characters");
  for (size_t i = 0; i < kept.size();) {
    text::Rune r = text::DecodeRune(kept.substr(i));
    fuzz::Check(!(r.size == 1 && r.value == text::kReplacement), "valid UTF-8");
    fuzz::Check(!text::IsControl(r.value), "no control character");
    i += r.size;
  }
  // Only a title that needs no change must come through whole: short enough, unchanged by both
  // replacements and without a tab. For others, the checks above are all that is asked.
  if (fuzz::CountChars(title) <= 20 && text::ReplaceControls(title) == title &&
      text::ToValid(title, nullptr) == title &&
      title.find('\t') == std::string_view::npos) {
    fuzz::Check(kept == title, "a short clean title is kept whole");
  }
  return 0;
}
