// Lightweight tasks as C++ coroutines.
//
// A download needs to wait for the network twice and a progress bar
// waits for a hundred values; a thread for each would put 20,000 threads
// against the kernel's pid limit on a list of 10,000 links. So they are
// coroutines, resumed by a few executor threads (the HTTP engine's, and a
// task loop's for progress relays), each costing a heap frame instead of a
// stack.
//
// Async<T>: a coroutine that runs when awaited and hands the awaiter its
// result; it is owned by the Async object and must be awaited once.
// Detached: a coroutine that starts at once and frees itself when it ends;
// nobody waits for it.
// Neither type is thread-safe: a coroutine is resumed by one thread at a
// time, an executor's, though not always the same one: a download may go on
// on another engine thread than the one it started on.
#ifndef QUERNFELD_TASK_TASK_H_
#define QUERNFELD_TASK_TASK_H_

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace quernfeld::task {

// Runs closures on a thread of its own, in the order posted; or, as the
// HTTP engine does, on one of several threads of its own, where a closure
// may run before one posted earlier to another thread.
class Executor {
 public:
  virtual ~Executor() = default;
  // Thread-safe; never waits for the closure.
  virtual void Post(std::function<void()> fn) = 0;
};

template <typename T>
class [[nodiscard]] Async {
 public:
  struct promise_type {
    std::optional<T> value;
    std::coroutine_handle<> continuation;

    Async get_return_object() {
      return Async(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(
          std::coroutine_handle<promise_type> h) noexcept {
        std::coroutine_handle<> next = h.promise().continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    // Nothing here throws on purpose; an exception is a bug.
    void unhandled_exception() { std::terminate(); }
  };

  Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() { return std::move(*handle_.promise().value); }

 private:
  explicit Async(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

}  // namespace quernfeld::task

#endif  // QUERNFELD_TASK_TASK_H_
