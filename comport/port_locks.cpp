// Two advisory lock flags by which the callers sharing one object agree on
// who uses the port: the master lock, and the exclusive lock that records
// its holder's name. Nothing else in the class enforces them.
//
// Callers may share an object across threads, so taking or releasing a lock
// is one indivisible step. The exclusive lock's name travels with its flag:
// the object's nameLock covers every change of the flag together with the
// name, and every copy of the name, so that a reader never sees a held flag
// with a half-written name or copies a name while it is being cleared or
// replaced. The flag itself is written atomically, so that it can be read
// without the lock (QueryExclusiveLock, QueryCOMStatus).
#include "comport_data.h"
#include "methods.h"
#include "object_locks.h"

#include <cstring>

namespace comport {
namespace {

constexpr size_t kNameCapacity = sizeof(ComPortData::exclusiveLockName); // name and its NUL
constexpr size_t kMaxNameLength = kNameCapacity - 1;

// Reads no further than one byte past the longest name allowed.
size_t lockNameLength(const char* name) {
    return strnlen(name, kMaxNameLength + 1);
}

} // namespace

int32_t MasterLock(ComPort* somSelf) {
    return compareExchange(record(somSelf)->masterLocked, 0, 1) ? 1 : 0;
}

int32_t MasterUnLock(ComPort* somSelf) {
    return compareExchange(record(somSelf)->masterLocked, 1, 0) ? 1 : 0;
}

// A held lock is refused without looking at the name. A missing name, or
// one longer than 80 characters, is refused too, and nothing is written.
int32_t ExclusiveLock(ComPort* somSelf, const char* name) {
    ComPortData* d = record(somSelf);
    NameLock guard(d);
    if (load(d->exclusiveLocked) != 0) return 0;
    if (!name) return 0;
    size_t length = lockNameLength(name);
    if (length > kMaxNameLength) return 0;
    std::memcpy(d->exclusiveLockName, name, length);
    d->exclusiveLockName[length] = '\0';
    return compareExchange(d->exclusiveLocked, 0, 1) ? 1 : 0;
}

int32_t ExclusiveUnLock(ComPort* somSelf) {
    ComPortData* d = record(somSelf);
    NameLock guard(d);
    if (!compareExchange(d->exclusiveLocked, 1, 0)) return 0;
    d->exclusiveLockName[0] = '\0';
    return 1;
}

// The buffer must hold 81 bytes; a missing buffer gets nothing and 0.
int32_t QueryExclusiveLockName(ComPort* somSelf, char* buffer) {
    ComPortData* d = record(somSelf);
    NameLock guard(d);
    if (load(d->exclusiveLocked) == 0 || !buffer) return 0;
    size_t length = strnlen(d->exclusiveLockName, kMaxNameLength);
    std::memcpy(buffer, d->exclusiveLockName, length);
    buffer[length] = '\0';
    return 1;
}

int32_t QueryExclusiveLock(ComPort* somSelf) {
    return load(record(somSelf)->exclusiveLocked);
}

} // namespace comport
