// How the layer keeps its process-wide state: thread-locals that cost one
// load, and holders that are never destroyed.
#pragma once

namespace os::detail {

// The layer's few thread-local variables use the initial-exec model: one
// load relative to the thread pointer instead of a call into the dynamic
// linker on every service call. They take a few bytes, well within the
// static TLS space the C library keeps for libraries loaded later.
#define OS_FAST_TLS __attribute__((tls_model("initial-exec")))

// A T that is never destroyed. The layer's tables and registries outlive the
// process's exit handlers and static destructors, which may still end ports
// (a client's static object), and the threads still running then. Where T
// allows it, the holder is constant-initialised: no start-up work, and no
// memory until it is used.
template <typename T>
union Immortal {
    constexpr Immortal() : value() {}
    ~Immortal() {}
    T value;
};

} // namespace os::detail
