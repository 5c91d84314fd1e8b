// The list file reader: lines hold no line feed and at most 65,535 bytes,
// and put back together they give the file; trimming leaves no white space
// at either end.
#include <sys/mman.h>
#include <unistd.h>

#include "download.h"
#include "fuzz/fuzz_check.h"
#include "text/utf8.h"

using namespace quernfeld;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int fd = memfd_create("dl.txt", 0);
  fuzz::Check(fd >= 0, "memfd");
  fuzz::Check(write(fd, data, size) == static_cast<ssize_t>(size), "write");
  // Writing left the offset at the end of the file, where the reader would find nothing.
  lseek(fd, 0, SEEK_SET);
  LineReader reader(fd, "./dl.txt");
  std::string line;
  size_t pos = 0;
  while (reader.Next(&line)) {
    fuzz::Check(line.find('\n') == std::string::npos, "no line feed in a line");
    fuzz::Check(line.size() <= kMaxLineSize, "line limit");
    fuzz::Check(in.substr(pos, line.size()) == line,
                "lines come in file order");
    pos += line.size();
    // The reader drops line ends, so pos steps over them here, a "\r" that ends the file included.
    // For "a\r\nb" it goes from 0 to 1, 3 and 4, the size of the input.
    if (in.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (in.substr(pos, 1) == "\n" || (in.substr(pos) == "\r")) {
      pos += 1;
    }
    std::string_view trimmed = text::TrimSpace(line);
    if (!trimmed.empty()) {
      fuzz::Check(!text::IsSpace(text::DecodeRune(trimmed).value),
                  "trimmed at the start");
      size_t last = trimmed.size() - 1;
      // Goes back over continuation bytes to the start of the last character: for U+00A0, from
      // 0xA0 to 0xC2.
      while (last > 0 &&
             (static_cast<unsigned char>(trimmed[last]) & 0xC0) == 0x80)
        --last;
      text::Rune r = text::DecodeRune(trimmed.substr(last));
      // The character must reach the very end to count. In "a \x80" the walk back stops at the
      // space, but one byte follows it, so the text does not end in white space.
      fuzz::Check(!(r.size == trimmed.size() - last && text::IsSpace(r.value)),
                  "trimmed at the end");
    }
  }
  // Next returns false at the end and on failure alike, and error() tells which. Only without an
  // error must every byte be accounted for.
  if (reader.error().ok()) {
    fuzz::Check(pos == in.size(), "the whole file is read");
  } else {
    fuzz::Check(
        reader.error().text().find("line too long") != std::string::npos,
        "only too long");
  }
  close(fd);
  return 0;
}
