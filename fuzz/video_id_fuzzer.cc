// Video ID extraction: an accepted ID holds none of "?&/<%=", is at least
// 10 bytes, and is always a piece of the link.
#include "fuzz/fuzz_check.h"
#include "vidlark/vidlark.h"

using namespace quernfeld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto v = NewVidlark(false);
  Error err = v->findVideoID(link);
  fuzz::Check(link.find(v->VideoID) != std::string_view::npos,
              "the ID comes from the link");
  if (err.ok()) {
    fuzz::Check(v->VideoID.find_first_of("?&/<%=") == std::string::npos,
                "no rejected character");
    fuzz::Check(v->VideoID.size() >= 10, "at least 10 bytes");
  }
  if (v->VideoID != link)
    fuzz::Check(fuzz::CountChars(v->VideoID) == 11,
                "a capture is 11 characters");
  return 0;
}
