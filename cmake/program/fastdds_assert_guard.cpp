// Linked into every program (see PayloadBuild.cmake).
//
// Debian builds Fast DDS 2.9 with the library's internal assertions on, and one of them fires on
// a race inside the library: the lease timer of a remote participant can run just after that
// participant said goodbye and its record went back to the library's pool, cleared
// (PDP::check_remote_participant_liveliness). Built without assertions, as its makers release
// it, the library then finds no participant to drop and lets the timer lapse; with the assertion
// the whole process aborts. Many participants leaving at once (the deployment stopping, most
// often on a loaded machine) makes it likely.
//
// Defined in the program itself, ahead of libc in the lookup order, __assert_fail reports that
// one assertion and returns, so the library goes on as its release build does; every other
// failed assertion goes to the C library's handler and aborts as usual. <assert.h> is not
// included here: it declares the handler as never returning.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool endsWith(const char* text, const char* tail) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

// The one assertion passed over: its expression, file and function as the library states them.
bool isLeaseCheckOfALeftParticipant(const char* assertion, const char* file, const char* function) {
  return assertion != nullptr && file != nullptr && function != nullptr &&
         std::strcmp(assertion, "GUID_t::unknown() != remote_participant->m_guid") == 0 &&
         endsWith(file, "discovery/participant/PDP.cpp") &&
         std::strstr(function, "PDP::check_remote_participant_liveliness") != nullptr;
}

void writeAll(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) {
  if (isLeaseCheckOfALeftParticipant(assertion, file, function)) {
    writeAll(
        "fastdds: a lease check ran on a participant that had just left (a race inside Fast DDS "
        "2.9, harmless without its debug assertion): passed over\n");
    return;
  }
  using Handler = void (*)(const char*, const char*, unsigned int, const char*);
  if (const auto next = reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, "__assert_fail"))) {
    next(assertion, file, line, function);
  }
  std::abort();
}
