// The video-info answer and its stream map: a success hands on only records
// with all six keys, at most one per piece of the map.
#include <algorithm>

#include "form/form.h"
#include "fuzz/fuzz_check.h"
#include "vidlark/vidlark.h"

using namespace quernfeld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = NewVidlark(false);
  v->videoInfo.assign(reinterpret_cast<const char*>(data), size);
  Error err = v->parseVideoInfo();
  if (!err.ok()) {
    fuzz::Check(v->StreamList.empty(), "a failure leaves the list alone");
    return 0;
  }
  // The map's pieces, counted on the map as the answer decodes it.
  form::Values answer;
  fuzz::Check(form::Decode(v->videoInfo, &answer).ok(),
              "a success decodes the answer");
  const std::string& map = form::First(answer, "url_encoded_fmt_stream_map");
  size_t pieces =
      static_cast<size_t>(std::count(map.begin(), map.end(), ',')) + 1;
  fuzz::Check(v->StreamList.size() <= pieces, "at most one record per piece");
  for (const stream& s : v->StreamList) {
    fuzz::Check(s.size() == 6, "six keys");
    for (const char* key :
         {"quality", "type", "url", "sig", "title", "author"}) {
      fuzz::Check(s.count(key) == 1, "each of the six keys");
    }
  }
  return 0;
}
