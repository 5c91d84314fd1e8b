// Gathering one body's chunks into pieces; run by the engine thread of the
// request that owns the buffer.
#include "http/body_buffer.h"

#include <algorithm>
#include <cstring>

namespace quernfeld::http {

BodyBuffer::BodyBuffer(size_t read_size, int64_t length, BufferPool* pool)
    : pool_(pool), capacity_(read_size) {
  if (length >= 0) {
    auto need = static_cast<size_t>(
        std::min<int64_t>(length, static_cast<int64_t>(read_size)));
    capacity_ =
        std::max(kBodyAlign, (need + kBodyAlign - 1) / kBodyAlign * kBodyAlign);
  }
  end_ = capacity_;
}

size_t BodyBuffer::Copy(std::string_view chunk) {
  if (!buf_) buf_ = pool_->Take(capacity_);
  size_t take = std::min(end_ - len_, chunk.size());
  std::memcpy(buf_.get() + len_, chunk.data(), take);
  len_ += take;
  return take;
}

std::string_view BodyBuffer::Take() {
  std::string_view piece(buf_.get(), len_);
  handed_ += len_;
  len_ = 0;
  end_ = capacity_ - static_cast<size_t>(handed_ % kBodyAlign);
  return piece;
}

}  // namespace quernfeld::http
