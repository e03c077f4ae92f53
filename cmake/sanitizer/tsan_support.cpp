// Linked into every program of a ThreadSanitizer build (see PayloadBuild.cmake).
//
// GCC's ThreadSanitizer runtime does not intercept pthread_mutex_clocklock, which the timed
// mutexes of Fast DDS (Debian's 2.9) take on every write and every discovery step. Those locks
// were invisible: every later unlock was reported as "unlock of an unlocked mutex", the held-lock
// sets went wrong and our own listener mutexes showed up in lock-order cycles that do not exist.
// Defining the symbol in the program itself (ahead of libc in the lookup order) and
// announcing the lock to the runtime makes those acquisitions visible again.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>
#include <time.h>

namespace {

using ClockLock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);

ClockLock realClockLock() {
  static const ClockLock real =
      reinterpret_cast<ClockLock>(::dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
  return real;
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) {
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  const int result = realClockLock()(mutex, clock, abstime);
  __tsan_mutex_post_lock(
      mutex,
      result == 0 ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
      0);
  return result;
}

// Reports that stay inside third-party libraries loaded by most of our programs:
// - Fast DDS, once its locks are visible: the lock graph of its own discovery and endpoint tables
//   (entered from both directions by design) and its liveliness bookkeeping, matched by Fast DDS
//   function names so our own code is never covered;
// - GDAL, loaded with OpenCV's image codecs by every program of the imaging layer: its CPL mutexes
//   are taken in both orders on one thread during its own set-up;
// - oneTBB, OpenCV's thread pool: it orders its own buffers with atomics TSan cannot see, so its
//   allocations and compares look racy. Only the calls TBB itself makes are left out
//   (called_from_lib); our code run by its workers is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libfastrtps.so\n"
         "race:eprosima::fastrtps::rtps::WLP::remove_local_reader\n"
         "race:eprosima::fastrtps::rtps::WLP::remove_local_writer\n"
         "deadlock:libgdal.so\n"
         "mutex:libgdal.so\n"
         "called_from_lib:libtbb.so\n";
}
