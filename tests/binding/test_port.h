// TestPort: a class derived from ComPort, built the way a client builds a
// subclass, that overrides IsOpen, MasterLock and SetComPortInfo so that a
// test can see which implementation a call reached.
#pragma once

#include <comport.h>

#include <cstdint>
#include <string>

namespace bindingtest {

constexpr int32_t kTestPortIsOpen = 4242;
constexpr int32_t kTestPortMasterLock = 77;

struct SetInfoCall {
    int calls = 0;
    int32_t port = 0;
    uint32_t bitRate = 0;
    int32_t parity = 0;
    int32_t dataBits = 0;
    int32_t stopBits = 0;
    std::string pipeName;
};

// The arguments of the last SetComPortInfo the override received.
inline SetInfoCall& lastSetInfo() {
    static SetInfoCall call;
    return call;
}

namespace detail {

inline int32_t overrideIsOpen(ComPort*) {
    return kTestPortIsOpen;
}
inline int32_t overrideMasterLock(ComPort*) {
    return kTestPortMasterLock;
}
inline void overrideSetComPortInfo(ComPort*, int32_t port, uint32_t bitRate, int32_t parity,
                                   int32_t dataBits, int32_t stopBits, const char* pipeName) {
    SetInfoCall& call = lastSetInfo();
    call.calls += 1;
    call.port = port;
    call.bitRate = bitRate;
    call.parity = parity;
    call.dataBits = dataBits;
    call.stopBits = stopBits;
    call.pipeName = pipeName ? pipeName : "(null)";
}

inline SOMClass*& underConstruction() {
    static SOMClass* cls = nullptr;
    return cls;
}

inline void constructTestPort(SOMClass* parent, SOMClass* metaclass) {
    SOMClass* cls = SOMClass_somNew(metaclass);
    underConstruction() = cls;
    SOMClass_somInitClass(cls, "TestPort", parent, 0, 0, 1, 0);
    SOMClass_somOverrideSMethod(cls, somIdFromString("IsOpen"), SOM_METHOD(&overrideIsOpen));
    SOMClass_somOverrideSMethod(cls, somIdFromString("MasterLock"),
                                SOM_METHOD(&overrideMasterLock));
    SOMClass_somOverrideSMethod(cls, somIdFromString("SetComPortInfo"),
                                SOM_METHOD(&overrideSetComPortInfo));
    SOMClass_somClassReady(cls);
}

} // namespace detail

// The TestPort class: parent ComPort, metaclass M_ComPort (ComPort's class).
inline SOMClass* testPortClass() {
    static SOMClass* cls = [] {
        SOMClass* parent = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
        SOMClass* metaclass = reinterpret_cast<SOMObject*>(parent)->mtab->classObject;
        somConstructClass(&detail::constructTestPort, parent, metaclass,
                          &detail::underConstruction());
        return detail::underConstruction();
    }();
    return cls;
}

inline ComPort* newTestPort() {
    SOMClass* cls = testPortClass(); // first: the macro below also reads SOMClassClassData
    return reinterpret_cast<ComPort*>(SOMClass_somNew(cls));
}

} // namespace bindingtest
