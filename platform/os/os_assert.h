// COMPORT_ASSERT(condition, what): an invariant of the services layer or the
// class, checked in the development and sanitizer builds and gone from the
// release and package builds, where the condition is not even evaluated.
// CMake's COMPORT_ASSERTS option sets it (on for Debug builds); a file
// built without that option checks unless NDEBUG is defined.
#pragma once

#ifndef COMPORT_ASSERTS
#ifdef NDEBUG
#define COMPORT_ASSERTS 0
#else
#define COMPORT_ASSERTS 1
#endif
#endif

#if COMPORT_ASSERTS
#include <cstdio>
#include <cstdlib>

namespace comport_assert {
[[noreturn]] inline void failed(const char* condition, const char* what, const char* file,
                                int line) {
    std::fprintf(stderr, "comport: broken invariant at %s:%d: %s (%s)\n", file, line, what,
                 condition);
    std::abort();
}
} // namespace comport_assert

#define COMPORT_ASSERT(condition, what)                                                            \
    ((condition) ? void(0) : ::comport_assert::failed(#condition, what, __FILE__, __LINE__))
#else
#define COMPORT_ASSERT(condition, what) ((void)sizeof(!(condition)))
#endif
