// Lock notes the compiler checks: clang's thread-safety analysis reads these
// (scripts/check_thread_safety.sh builds with it as an error); other
// compilers see nothing. Written next to the data and the functions, as
// "guarded by mu_" once was in comments.
#pragma once

#if defined(__clang__)
#define KVMD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVMD_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability, in the analysis's words).
#define CAPABILITY(name) KVMD_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY KVMD_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(mu) KVMD_THREAD_ANNOTATION(guarded_by(mu))
// A function its callers call with the lock held (shared: at least for reading).
#define REQUIRES(...) KVMD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KVMD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function its callers must not call with the lock held: it takes it.
#define EXCLUDES(...) KVMD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Functions that take and let go of a lock.
#define ACQUIRE(...) KVMD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KVMD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KVMD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KVMD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KVMD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// A function that returns the lock (for notes that name it through a call).
#define RETURN_CAPABILITY(x) KVMD_THREAD_ANNOTATION(lock_returned(x))
