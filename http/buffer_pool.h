// BufferPool: the storage that one engine thread's body buffers borrow while
// bytes wait in them (body_buffer.h). A paced stream brings a few kilobytes
// now and then, and its bytes reach the sink before libcurl reads the next
// socket; were each buffer's storage its own, every stream in flight would
// hold one for nothing between its reads. Borrowed, the storage is held by
// the few requests that have bytes at that moment, and handed from one to
// the next. Belongs to one thread; not thread-safe.
#ifndef QUERNFELD_HTTP_BUFFER_POOL_H_
#define QUERNFELD_HTTP_BUFFER_POOL_H_

#include <cstddef>
#include <memory>
#include <vector>

namespace quernfeld::http {

class BufferPool {
 public:
  // Storage of `size` bytes, of unspecified content: one given back
  // earlier, or new.
  std::unique_ptr<char[]> Take(size_t size);
  // Takes back `buf`, of `size` bytes, for a later Take; frees it when the
  // pool keeps kKept of that size already.
  void Give(std::unique_ptr<char[]> buf, size_t size);
  // How many the pool keeps now, free for a Take.
  size_t kept() const { return kept_.size(); }

  // One socket's turn fills as many buffers at most as requests share the
  // connection; those kept of a size cover a few such, and the rest goes
  // back to the allocator.
  static constexpr size_t kKept = 8;

 private:
  struct Kept {
    size_t size;
    std::unique_ptr<char[]> buf;
  };
  std::vector<Kept> kept_;
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_BUFFER_POOL_H_
