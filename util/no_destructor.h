// NoDestructor<T> holds a T that is constructed in place and never destroyed,
// for process-wide objects that threads may still use while the process
// ends.
#ifndef QUERNFELD_UTIL_NO_DESTRUCTOR_H_
#define QUERNFELD_UTIL_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace quernfeld {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return *get(); }
  T* operator->() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quernfeld

#endif  // QUERNFELD_UTIL_NO_DESTRUCTOR_H_
