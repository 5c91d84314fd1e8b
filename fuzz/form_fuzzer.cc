// URL-form decoding: a decoded form never holds a key without a value, and
// it fails exactly when some "%" lacks two hex digits after it.
#include <cctype>

#include "form/form.h"
#include "fuzz/fuzz_check.h"

using namespace quernfeld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  form::Values values;
  Error err = form::Decode(in, &values);
  bool malformed = false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') continue;
    if (i + 2 >= in.size() ||
        !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      malformed = true;
      break;
    }
    i += 2;
  }
  fuzz::Check(err.ok() == !malformed, "fails exactly on a malformed escape");
  if (!err.ok()) {
    fuzz::Check(err.text().rfind("invalid URL escape \"%", 0) == 0,
                "error text");
    fuzz::Check(values.empty(), "a failed form leaves the output alone");
  }
  for (const auto& [key, list] : values)
    fuzz::Check(!list.empty(), "a key without a value");
  return 0;
}
