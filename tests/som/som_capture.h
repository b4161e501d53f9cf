// Captures what the object-model runtime reports and prints while a test
// runs: SOMError calls (code, file, line) and somPrintf's characters.
#pragma once

#include <som.h>

#include <mutex>
#include <string>
#include <vector>

namespace somtest {

// Holds its own copy of the file name, so a report stays valid after the caller's string is gone.
// A null name is stored as empty text.
struct ErrorReport {
    int32_t code;
    std::string file;
    int32_t line;
};

// The runtime's hooks are plain function pointers without a context argument, so they find the
// capture through current(). Keep one alive at a time: the destructor clears that pointer and does
// not bring back an earlier one.
class SomCapture {
  public:
    SomCapture() {
        // Set before the hooks go in, because they use the pointer without a null check. The
        // destructor takes the hooks out first for the same reason.
        current() = this;
        savedError_ = SOMError;
        savedOut_ = SOMOutCharRoutine;
        SOMError = &SomCapture::onError;
        SOMOutCharRoutine = &SomCapture::onChar;
    }
    ~SomCapture() {
        SOMError = savedError_;
        SOMOutCharRoutine = savedOut_;
        current() = nullptr;
    }
    SomCapture(const SomCapture&) = delete;
    SomCapture& operator=(const SomCapture&) = delete;

    // Returns a copy made under the lock, so a test can read it while another thread still
    // reports.
    std::vector<ErrorReport> errors() const {
        std::lock_guard guard(lock_);
        return errors_;
    }
    std::vector<int32_t> codes() const {
        std::lock_guard guard(lock_);
        std::vector<int32_t> codes;
        for (const ErrorReport& e : errors_)
            codes.push_back(e.code);
        return codes;
    }
    std::string printed() const {
        std::lock_guard guard(lock_);
        return printed_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        errors_.clear();
        printed_.clear();
    }

  private:
    static SomCapture*& current() {
        static SomCapture* capture = nullptr;
        return capture;
    }
    static void onError(int32_t code, const char* file, int32_t line) {
        SomCapture* self = current();
        std::lock_guard guard(self->lock_);
        self->errors_.push_back({code, file ? file : "", line});
    }
    static int32_t onChar(char c) {
        SomCapture* self = current();
        std::lock_guard guard(self->lock_);
        self->printed_ += c;
        return 1;
    }

    somErrorProc savedError_;
    somOutCharProc savedOut_;
    mutable std::mutex lock_;
    std::vector<ErrorReport> errors_;
    std::string printed_;
};

} // namespace somtest
