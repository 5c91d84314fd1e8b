#include "http/body_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quernfeld::http {
namespace {

// A body whose bytes differ from one position to the next, so that a piece
// out of order or repeated shows.
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i)
    body[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return body;
}

struct Piece {
  size_t offset;  // in the body
  size_t size;
  bool flushed;  // handed on by a flush, not because the buffer filled
};

TEST(BodyBufferTest, PiecesFillTheBufferAndEndOnAlignedOffsets) {
  constexpr size_t k16 = 16384, k32 = 32768, k64 = 65536, k256 = 262144;
  constexpr size_t kOdd = 32767, kMiB = 1 << 20;
  // libcurl hands over `chunk` bytes at a time and returns, which flushes
  // the buffer, after every `burst` of them: what arrived at once.
  struct Case {
    size_t read_size;
    size_t length;
    bool announced;
    size_t chunk, burst;
  } cases[] = {
      {k32, kMiB + 1000, true, 1, 1000},
      {k32, kMiB + 1000, false, 1, 40000},
      // Bursts of 32,767 bytes in chunks of 16 KiB, as libcurl hands over a
      // paced stream: every burst ends in a flush off the alignment.
      {k32, kMiB + 1000, true, k16, kOdd},
      {k32, kMiB + 1000, false, k16, kOdd},
      {k32, kMiB + 1000, true, kOdd, kOdd},
      {k32, kMiB + 1000, false, kOdd, 4 * kOdd},
      {k32, kMiB + 1000, true, k64, k64},
      {k32, kMiB + 1000, false, k64, 3 * k64 + 5},
      {k32, kMiB + 1000, true, k256, k256},
      {k256, kMiB + 1000, true, k16, kOdd},
      {k256, kMiB + 1000, false, k16, k256},
      {k256, kMiB + 1000, true, kOdd, kOdd},
      {k256, kMiB + 1000, false, kOdd, 10 * kOdd},
      {k256, kMiB + 1000, true, k64, k64},
      {k256, kMiB + 1000, false, k256, k256},
      {k256, 3 * kMiB, true, k256, 2 * k256},
      // Shorter than a read: the buffer is no larger than the body needs.
      {k256, 1000, true, k16, k16},
      {k256, 40000, true, kOdd, kOdd},
      {k256, 40000, false, k64, k64},
      // Announced empty: a block, not a read's worth.
      {k256, 0, true, k16, k16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "read " << c.read_size << " length " << c.length
                 << (c.announced ? " announced" : " unannounced")
                 << " chunks of " << c.chunk << " in bursts of " << c.burst);
    const std::string body = Body(c.length);
    BufferPool pool;
    BodyBuffer buffer(c.read_size, c.announced ? c.length : -1, &pool);
    std::string out;
    std::vector<Piece> pieces;
    bool flushing = false;
    auto deliver = [&](std::string_view piece) {
      pieces.push_back({out.size(), piece.size(), flushing});
      out.append(piece);
      return true;
    };
    auto flush = [&] {
      flushing = true;
      EXPECT_TRUE(buffer.Flush(deliver));
      flushing = false;
    };
    // A short first read, such as the rest of the packet that brought the
    // headers, puts the next pieces off the alignment until one fills.
    size_t at = std::min<size_t>(264, body.size());
    ASSERT_TRUE(buffer.Add(std::string_view(body).substr(0, at), deliver));
    flush();
    size_t flushes = 1;
    for (size_t in_burst = 0; at < body.size();) {
      size_t size = std::min({c.chunk, c.burst - in_burst, body.size() - at});
      ASSERT_TRUE(buffer.Add(std::string_view(body).substr(at, size), deliver));
      at += size;
      in_burst += size;
      if (in_burst == c.burst || at == body.size()) {
        flush();
        ++flushes;
        in_burst = 0;
      }
    }
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(out == body) << "the bytes came out changed or reordered";

    // The read size, or the announced body rounded up to kBodyAlign when
    // it is shorter: room for all of it, and no whole block more, but at
    // least a block.
    size_t capacity = buffer.capacity();
    const size_t needed =
        std::max(kBodyAlign,
                 c.announced ? std::min(c.length, c.read_size) : c.read_size);
    EXPECT_EQ(capacity % kBodyAlign, 0u);
    EXPECT_LE(capacity, c.read_size);
    EXPECT_GE(capacity, needed);
    EXPECT_LT(capacity, needed + kBodyAlign);
    for (const Piece& p : pieces) {
      EXPECT_GT(p.size, 0u);
      EXPECT_LE(p.size, capacity) << "at " << p.offset;
      if (!p.flushed) {
        EXPECT_EQ((p.offset + p.size) % kBodyAlign, 0u) << "at " << p.offset;
        // A full buffer: as large as it may be and still end aligned.
        EXPECT_EQ(p.size, capacity - p.offset % kBodyAlign)
            << "at " << p.offset;
      }
    }
    // Between two flushes, every piece but the first is a whole buffer:
    // pieces cut short would mean many small writes to the file.
    EXPECT_LE(pieces.size(), body.size() / capacity + 2 * flushes);
  }
}

TEST(BodyBufferTest, ARefusedPieceDropsTheRest) {
  BufferPool pool;
  BodyBuffer buffer(32768, -1, &pool);
  const std::string body = Body(100000);
  int calls = 0;
  auto refuse = [&](std::string_view) {
    ++calls;
    return false;
  };
  EXPECT_FALSE(buffer.Add(body, refuse));
  EXPECT_EQ(calls, 1);
}

// The engine flushes every buffer it listed once libcurl returns; one that
// holds nothing has nothing to hand on, and a refused flush ends the
// request.
TEST(BodyBufferTest, AFlushHandsOnOnlyWhatIsHeldAndReportsARefusal) {
  BufferPool pool;
  BodyBuffer buffer(32768, 100, &pool);
  int calls = 0;
  auto refuse = [&](std::string_view piece) {
    ++calls;
    EXPECT_EQ(piece.size(), 100u);
    return false;
  };
  EXPECT_TRUE(buffer.Flush(refuse));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(buffer.Add(Body(100), refuse));
  EXPECT_EQ(calls, 0) << "100 bytes do not fill the buffer";
  EXPECT_FALSE(buffer.Flush(refuse));
  EXPECT_EQ(calls, 1);
}

// Thousands of slow streams in flight hold storage only while bytes wait in
// them: it is taken with the first byte into an empty buffer, given back
// once a flush or a full piece has emptied it, and then serves the next.
TEST(BodyBufferTest, StorageIsHeldOnlyWhileBytesWait) {
  BufferPool pool;
  const std::string body = Body(3 * kBodyAlign);
  std::vector<const char*> seen;  // where each piece's storage was
  auto deliver = [&](std::string_view piece) {
    seen.push_back(piece.data());
    return true;
  };
  BodyBuffer slow(32768, -1, &pool), other(32768, -1, &pool);
  EXPECT_FALSE(slow.holds_storage());
  ASSERT_TRUE(slow.Add(std::string_view(body).substr(0, 2048), deliver));
  EXPECT_TRUE(slow.holds_storage()) << "bytes wait in it";
  ASSERT_TRUE(slow.Flush(deliver));
  EXPECT_FALSE(slow.holds_storage()) << "nothing waits after a flush";
  EXPECT_EQ(pool.kept(), 1u);

  // The next buffer to get bytes takes the same storage.
  ASSERT_TRUE(other.Add(std::string_view(body).substr(0, 100), deliver));
  EXPECT_EQ(pool.kept(), 0u);
  ASSERT_TRUE(other.Flush(deliver));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);

  // A chunk that ends on a full piece leaves nothing waiting, and a
  // flush-free run of full pieces keeps the storage only while copying.
  ASSERT_TRUE(slow.Add(std::string_view(body).substr(2048, kBodyAlign - 2048),
                       deliver));
  EXPECT_FALSE(slow.holds_storage());
  ASSERT_TRUE(slow.Add(std::string_view(body).substr(kBodyAlign), deliver));
  EXPECT_FALSE(slow.holds_storage());
  EXPECT_EQ(seen.size(), 5u);

  // Bytes that wait when the transfer ends go back with the storage.
  std::optional<BodyBuffer> ended(std::in_place, 32768, -1, &pool);
  ASSERT_TRUE(ended->Add(std::string_view(body).substr(0, 50), deliver));
  EXPECT_EQ(pool.kept(), 0u);
  ended.reset();
  EXPECT_EQ(pool.kept(), 1u);
}

// The pool keeps a few of each size for the next buffers and frees the
// rest: a burst of small ones does not cost a large reader its storage.
TEST(BufferPoolTest, KeepsAFewOfEachSizeAndFreesTheRest) {
  BufferPool pool;
  std::unique_ptr<char[]> large = pool.Take(262144);
  const char* large_at = large.get();
  std::vector<std::unique_ptr<char[]>> taken;
  for (size_t i = 0; i < BufferPool::kKept + 3; ++i)
    taken.push_back(pool.Take(32768));
  for (auto& buf : taken) pool.Give(std::move(buf), 32768);
  EXPECT_EQ(pool.kept(), BufferPool::kKept);
  pool.Give(std::move(large), 262144);
  EXPECT_EQ(pool.kept(), BufferPool::kKept + 1);
  EXPECT_EQ(pool.Take(262144).get(), large_at);
}

}  // namespace
}  // namespace quernfeld::http
