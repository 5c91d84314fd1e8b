// BodyBuffer: one answer's body on its way from libcurl's chunks to the
// sink, put back together into pieces as large as libcurl's reads.
//
// libcurl hands a read over in chunks of at most CURL_MAX_WRITE_SIZE (16 KiB
// with the libcurl of today, but nothing here counts on it); gathered, they
// reach the sink in pieces as large as the reads, and a file gets half as
// many writes. A piece ends where the buffer fills, always on a multiple of
// kBodyAlign of the body, so that the file's writes cover whole pages; or
// where the engine flushes, once libcurl has handed over all it had read for
// now, so that nothing that has arrived waits for more to come.
//
// Its storage is borrowed from the thread's BufferPool with the first byte
// that finds it empty, and given back once it is empty again: between two
// reads of a slow stream it holds none.
//
// The buffer knows nothing of libcurl or of sinks: it is fed chunks and hands
// pieces to a function. It belongs to one request, on one thread.
#ifndef QUERNFELD_HTTP_BODY_BUFFER_H_
#define QUERNFELD_HTTP_BODY_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "http/buffer_pool.h"

namespace quernfeld::http {

// Pieces that start and end inside a page cost the kernel up to twice the
// system time of whole pages, and one short first read would shift every
// later piece off the boundaries. Both of libcurl's read sizes are
// multiples of it.
constexpr size_t kBodyAlign = 32768;

class BodyBuffer {
 public:
  // For a request whose reads are `read_size` bytes (a multiple of
  // kBodyAlign) and whose body announced `length` bytes, -1 for none, with
  // storage from `pool`, which outlives it.
  BodyBuffer(size_t read_size, int64_t length, BufferPool* pool);
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  // Gives the storage back, with any bytes still in it.
  ~BodyBuffer() { pool_->Give(std::move(buf_), capacity_); }

  // Copies `chunk` in. Each time the buffer fills, its content goes to
  // `deliver(std::string_view piece)` before the rest is copied. Returns
  // false, the rest being dropped, as soon as `deliver` returns false.
  template <typename Deliver>
  bool Add(std::string_view chunk, Deliver&& deliver) {
    bool ok = true;
    while (ok && !chunk.empty()) {
      chunk.remove_prefix(Copy(chunk));
      if (len_ == end_) ok = deliver(Take());
    }
    GiveBackIfEmpty();
    return ok;
  }

  // Hands what the buffer holds to `deliver`, if it holds anything, and
  // gives the storage back; false when `deliver` returns false.
  template <typename Deliver>
  bool Flush(Deliver&& deliver) {
    bool ok = len_ == 0 || deliver(Take());
    GiveBackIfEmpty();
    return ok;
  }

  bool empty() const { return len_ == 0; }
  // Whether it holds storage of the pool now.
  bool holds_storage() const { return buf_ != nullptr; }
  // The largest piece it hands on: the read size, or less when the
  // announced length needs less (a short body in a large reader's buffer
  // would hold 256 KiB for a few bytes), in multiples of kBodyAlign.
  size_t capacity() const { return capacity_; }

 private:
  // Copies what fits of `chunk` before the piece's end; returns the count.
  size_t Copy(std::string_view chunk);
  // The piece held, and the end of the next one; the storage stays until
  // the piece has been handed on.
  std::string_view Take();
  void GiveBackIfEmpty() {
    if (len_ == 0 && buf_) pool_->Give(std::move(buf_), capacity_);
  }

  BufferPool* pool_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_;
  size_t len_ = 0;
  // Where the piece being gathered is full: capacity_, or less after a
  // flush that ended between two multiples of kBodyAlign, so that the next
  // full piece ends on one again.
  size_t end_;
  uint64_t handed_ = 0;  // body bytes handed on
};

}  // namespace quernfeld::http

#endif  // QUERNFELD_HTTP_BODY_BUFFER_H_
