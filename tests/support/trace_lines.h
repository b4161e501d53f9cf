// The layer's trace lines, taken through OsSetTraceHook for as long as the
// object lives, for tests that check what the trace said.
#pragma once

#include "os_services.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class TraceLines {
  public:
    TraceLines() { OsSetTraceHook(&TraceLines::hook, this); }
    ~TraceLines() { OsSetTraceHook(nullptr, nullptr); }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;

    // How many lines hold part.
    size_t count(const std::string& part) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_)
            n += l.find(part) != std::string::npos;
        return n;
    }
    // The lines that start with prefix.
    std::vector<std::string> starting(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

  private:
    static void hook(const char* line, void* context) {
        auto* self = static_cast<TraceLines*>(context);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace testsupport
