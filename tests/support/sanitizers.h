// Whether this test was built with ThreadSanitizer or AddressSanitizer (the
// tool and libraries under test are built the same way): their slowdown calls
// for wider bounds on timing and smaller streams.
#pragma once

#if defined(__has_feature)
#define TESTSUPPORT_HAS_FEATURE(name) __has_feature(name)
#else
#define TESTSUPPORT_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_THREAD__) || TESTSUPPORT_HAS_FEATURE(thread_sanitizer)
#define TESTSUPPORT_THREAD_SANITIZER 1
#else
#define TESTSUPPORT_THREAD_SANITIZER 0
#endif

#if defined(__SANITIZE_ADDRESS__) || TESTSUPPORT_HAS_FEATURE(address_sanitizer)
#define TESTSUPPORT_ADDRESS_SANITIZER 1
#else
#define TESTSUPPORT_ADDRESS_SANITIZER 0
#endif

namespace testsupport {

constexpr bool sanitizedBuild() {
    return TESTSUPPORT_THREAD_SANITIZER || TESTSUPPORT_ADDRESS_SANITIZER;
}

// ThreadSanitizer alone starts a background thread of its own in the
// program it instruments.
constexpr bool threadSanitizedBuild() {
    return TESTSUPPORT_THREAD_SANITIZER;
}

} // namespace testsupport
