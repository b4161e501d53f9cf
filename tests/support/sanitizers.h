// Whether this test was built with ThreadSanitizer or AddressSanitizer (the
// tool and libraries under test are built the same way): their slowdown calls
// for wider bounds on timing and smaller streams.
#pragma once

namespace testsupport {

constexpr bool sanitizedBuild() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// ThreadSanitizer alone starts a background thread of its own in the
// program it instruments.
constexpr bool threadSanitizedBuild() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

} // namespace testsupport
