// Fuzzes the exclusive lock's name: ExclusiveLock with names of any length
// and QueryExclusiveLockName into an 81-byte buffer fenced by canaries.
//
// A name of up to 80 characters is taken and comes back whole; a longer one
// is refused with 0 and nothing stored; a held lock refuses any name and
// keeps its own. Nothing is written outside the caller's 81 bytes or outside
// the record's 81-byte name field, and the other lock is never touched.
#include "fuzz_support.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

ComPort* port = nullptr;
ComPortData* data = nullptr;

// The record's bytes outside the name and the exclusive flag.
std::vector<uint8_t> recordOutsideName() {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    const size_t nameStart = offsetof(ComPortData, exclusiveLockName);
    const size_t nameEnd = nameStart + sizeof data->exclusiveLockName;
    const size_t flag = offsetof(ComPortData, exclusiveLocked);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < sizeof(ComPortData); ++i)
        if ((i < nameStart || i >= nameEnd) && (i < flag || i >= flag + sizeof(int32_t)))
            out.push_back(bytes[i]);
    return out;
}

std::string queryName(int32_t expectedResult) {
    fuzz::GuardedBuffer buffer(81, 0xEE);
    const int32_t result =
        ComPort_QueryExclusiveLockName(port, reinterpret_cast<char*>(buffer.data()));
    FUZZ_CHECK(result == expectedResult, "QueryExclusiveLockName gave %d", result);
    FUZZ_CHECK(buffer.fencesIntact(), "QueryExclusiveLockName wrote outside 81 bytes");
    const std::vector<uint8_t> bytes = buffer.contents();
    if (result == 0) {
        for (uint8_t b : bytes)
            FUZZ_CHECK(b == 0xEE, "a free lock wrote into the buffer");
        return {};
    }
    const auto* text = reinterpret_cast<const char*>(buffer.data());
    FUZZ_CHECK(memchr(text, '\0', 81) != nullptr, "the name came back unterminated");
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    port = ComPortNew(); // the lock methods need no reader thread
    data = comport::record(port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    // First byte: whether the lock is already held when the name is offered.
    const bool heldBefore = size > 0 && (bytes[0] & 1);
    // The name: the rest up to its first NUL, in a block of its exact size.
    const auto* rest = reinterpret_cast<const char*>(size > 0 ? bytes + 1 : bytes);
    const size_t length = size > 0 ? strnlen(rest, size - 1) : 0;
    std::vector<char> name(rest, rest + length);
    name.push_back('\0');
    std::unique_ptr<char[]> exact(new char[name.size()]);
    std::memcpy(exact.get(), name.data(), name.size());

    const std::string holder = "holder";
    if (heldBefore) FUZZ_CHECK(ComPort_ExclusiveLock(port, holder.c_str()) == 1, "lock refused");
    ComPort_MasterLock(port);
    const std::vector<uint8_t> outside = recordOutsideName();

    const int32_t result = ComPort_ExclusiveLock(port, exact.get());
    FUZZ_CHECK(recordOutsideName() == outside, "ExclusiveLock wrote outside the name field");
    FUZZ_CHECK(memchr(data->exclusiveLockName, '\0', 81) != nullptr, "stored name unterminated");

    if (heldBefore) {
        FUZZ_CHECK(result == 0, "a held lock took a new name");
        FUZZ_CHECK(queryName(1) == holder, "the holder's name changed");
    } else if (length <= 80) {
        FUZZ_CHECK(result == 1, "a name of %zu characters was refused", length);
        FUZZ_CHECK(queryName(1) == std::string(exact.get()), "the name came back changed");
    } else {
        FUZZ_CHECK(result == 0, "a name of %zu characters was taken", length);
        FUZZ_CHECK(ComPort_QueryExclusiveLock(port) == 0, "refused but held");
        queryName(0);
    }

    const bool held = ComPort_QueryExclusiveLock(port) != 0;
    FUZZ_CHECK(ComPort_ExclusiveUnLock(port) == (held ? 1 : 0), "unlock result");
    FUZZ_CHECK(data->exclusiveLockName[0] == '\0', "name left after unlock");
    FUZZ_CHECK(ComPort_MasterUnLock(port) == 1, "the master lock was touched");
    queryName(0);
    return 0;
}
