// Clang's thread safety annotations: what a lock guards, and which locks a
// function needs, said in the code where clang's -Wthread-safety checks it
// (scripts/tidy.sh). Other compilers see nothing.
#ifndef QUERNFELD_UTIL_THREAD_ANNOTATIONS_H_
#define QUERNFELD_UTIL_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define QUERNFELD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUERNFELD_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) QUERNFELD_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from their construction to their end.
#define SCOPED_CAPABILITY QUERNFELD_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with the lock held.
#define GUARDED_BY(x) QUERNFELD_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read and written only with the lock held.
#define PT_GUARDED_BY(x) QUERNFELD_THREAD_ANNOTATION(pt_guarded_by(x))

// The order of locks: this one is taken after (before) those named.
#define ACQUIRED_AFTER(...) \
  QUERNFELD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) \
  QUERNFELD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the locks, exclusively or shared.
#define REQUIRES(...) \
  QUERNFELD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  QUERNFELD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the locks: the function takes them.
#define EXCLUDES(...) QUERNFELD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes, or lets go of, the locks.
#define ACQUIRE(...) \
  QUERNFELD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  QUERNFELD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) \
  QUERNFELD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  QUERNFELD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) \
  QUERNFELD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) \
  QUERNFELD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks that the lock is held.
#define ASSERT_CAPABILITY(x) QUERNFELD_THREAD_ANNOTATION(assert_capability(x))
// The function returns the lock `x`.
#define RETURN_CAPABILITY(x) QUERNFELD_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked: for the few whose locking the analysis
// cannot follow, each with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS \
  QUERNFELD_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // QUERNFELD_UTIL_THREAD_ANNOTATIONS_H_
