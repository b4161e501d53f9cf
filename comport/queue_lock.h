// The lock of one object's receive queue.
//
// A poll's linking of a chunk together with its additions to the counters,
// a consumer's unlinking of a used-up chunk and the statistics reset are
// each indivisible with respect to one another on the same object. Nothing
// relates two objects, so each object has a lock of its own and ports never
// wait for one another.
#pragma once

#include "comport_data.h"

namespace comport {

// Holds queueLock for a scope. When the lock cannot be had (the object is
// not running: it was never initialised or has ended) there is no reader
// thread to exclude and the scope runs without it.
class QueueLock {
  public:
    explicit QueueLock(ComPortData* d) : lock_(load(d->queueLock)) {
        owned_ = lock_ != 0 && DosRequestMutexSem(lock_, SEM_INDEFINITE_WAIT) == NO_ERROR;
    }
    ~QueueLock() {
        if (owned_) DosReleaseMutexSem(lock_);
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

  private:
    HMTX lock_;
    bool owned_ = false;
};

} // namespace comport
