// The file handle table (file_table.cpp): the open devices behind file
// handles.
#pragma once

#include "io/device.h"
#include "os_services.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace os::detail {

// Runs fn on the open handle's device while counting as a call in flight;
// ERROR_INVALID_HANDLE when the handle is not open.
APIRET withOpenDevice(HFILE handle,
                      const std::function<APIRET(Device&, int wakeFd, ReadMark&)>& fn);

// Registers an opened device under a fresh handle (0 when none can be had).
HFILE addFile(std::unique_ptr<Device> device, uint32_t accessMode);
size_t openFileCount();

} // namespace os::detail
