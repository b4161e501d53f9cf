// Method call cost: a dispatched ComPort call (class check, token resolve,
// call through the method table) against a C++ virtual call and a direct call
// of a trivial function. The peers are kept out of line and their receivers
// hidden from the optimiser, so each iteration makes one real call.
//
// GetByte: the cost of taking one received byte from a filled queue (the
// consumer lock, the take, the count), on the virtual serial device.
#include <benchmark/benchmark.h>

#include <comport.h>

#include "virtual_serial.h"

#include <cstdint>
#include <vector>

namespace {

struct PortBase {
    virtual ~PortBase() = default;
    virtual int32_t isOpen() const = 0;
};

struct Port final : PortBase {
    int32_t portNumber = 0;
    __attribute__((noinline)) int32_t isOpen() const override { return portNumber; }
};

struct PlainPort {
    int32_t portNumber = 0;
};

__attribute__((noinline)) int32_t plainIsOpen(const PlainPort* port) {
    asm volatile("");
    return port->portNumber;
}

void BM_DispatchedIsOpen(benchmark::State& state) {
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    for (auto _ : state) {
        benchmark::DoNotOptimize(port);
        benchmark::DoNotOptimize(ComPort_IsOpen(port));
    }
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
}

void BM_VirtualIsOpen(benchmark::State& state) {
    Port impl;
    const PortBase* port = &impl;
    for (auto _ : state) {
        benchmark::DoNotOptimize(port);
        benchmark::DoNotOptimize(port->isOpen());
    }
}

void BM_DirectIsOpen(benchmark::State& state) {
    PlainPort impl;
    const PlainPort* port = &impl;
    for (auto _ : state) {
        benchmark::DoNotOptimize(port);
        benchmark::DoNotOptimize(plainIsOpen(port));
    }
}

// The same call with the class check's common case (the object's class is
// the class itself) and the table load made in line, falling back to
// somTestCls only when the classes differ: the dispatch a header could make.
__attribute__((always_inline)) inline somTD_ComPort_IsOpen resolveInline(ComPort* self) {
    auto* obj = reinterpret_cast<SOMObject*>(self);
    SOMClass* cls = ComPortClassData.classObject;
    if (obj->mtab->classObject != cls) somTestCls(obj, cls, __FILE__, __LINE__);
    auto index = reinterpret_cast<uintptr_t>(ComPortClassData.IsOpen);
    return reinterpret_cast<somTD_ComPort_IsOpen>(obj->mtab->entries[index - 1]);
}

void BM_InlineCheckIsOpen(benchmark::State& state) {
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    for (auto _ : state) {
        benchmark::DoNotOptimize(port);
        benchmark::DoNotOptimize(resolveInline(port)(port));
    }
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
}

// Each iteration takes one byte; the queue is refilled out of the timing,
// one 4 KiB chunk at a time.
void BM_GetByte(benchmark::State& state) {
    constexpr int32_t kChunk = 4096;
    auto device = std::make_shared<os::VirtualSerialDevice>();
    device->setModemInputs(CTS_ON | DSR_ON);
    os::registerVirtualDevice("COM4", device);
    ComPort* port = ComPortNew();
    ComPort_OS2COMInit(port);
    ComPort_SetComPortInfo(port, 4, 115200, 0, 8, 1, "");
    const std::vector<uint8_t> fill(kChunk, 0x5A);
    for (auto _ : state) {
        if (ComPort_BytesInOurBuffer(port) == 0) {
            state.PauseTiming();
            device->injectReceived(fill.data(), fill.size());
            while (ComPort_BufferSize(port) < kChunk) {
            }
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(ComPort_GetByte(port));
    }
    ComPort_OS2COMExit(port);
    SOMObject_somFree(port);
    os::registerVirtualDevice("COM4", nullptr);
}

} // namespace

BENCHMARK(BM_DispatchedIsOpen);
BENCHMARK(BM_InlineCheckIsOpen);
BENCHMARK(BM_VirtualIsOpen);
BENCHMARK(BM_DirectIsOpen);
BENCHMARK(BM_GetByte);
BENCHMARK_MAIN();
