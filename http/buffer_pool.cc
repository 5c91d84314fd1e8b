// The storage that an engine thread's body buffers borrow; run by that
// thread.
#include "http/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace quernfeld::http {

std::unique_ptr<char[]> BufferPool::Take(size_t size) {
  // The last given back first: its pages are the likeliest to be in memory.
  auto it = std::find_if(kept_.rbegin(), kept_.rend(),
                         [size](const Kept& k) { return k.size == size; });
  if (it == kept_.rend()) {
    // Not zeroed: the pages of a buffer that a paced stream fills a few
    // kilobytes at a time are never touched beyond them.
    return std::make_unique_for_overwrite<char[]>(size);
  }
  std::unique_ptr<char[]> buf = std::move(it->buf);
  kept_.erase(std::next(it).base());
  return buf;
}

void BufferPool::Give(std::unique_ptr<char[]> buf, size_t size) {
  auto same = [size](const Kept& k) { return k.size == size; };
  auto of_size = std::count_if(kept_.begin(), kept_.end(), same);
  if (!buf || static_cast<size_t>(of_size) >= kKept) return;
  kept_.push_back({size, std::move(buf)});
}

}  // namespace quernfeld::http
