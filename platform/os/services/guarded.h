// Service bodies: what the layer's entry points wrap their work in.
#pragma once

#include "os_services.h"

#include <memory>
#include <new>

namespace os::detail {

// No C++ exception leaves the layer: a service body that runs out of memory
// gives ERROR_NOT_ENOUGH_MEMORY, anything else thrown ERROR_GEN_FAILURE.
template <typename Body>
APIRET guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// A fresh T, or null when memory runs out.
template <typename T>
std::shared_ptr<T> makeSharedOrNull() noexcept {
    try {
        return std::make_shared<T>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace os::detail
