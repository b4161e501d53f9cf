// Which of the class's calls between its own methods go through the method
// table (so that a subclass's override is asked) and which go straight to
// ComPort's code. A subclass overrides every method with a spy that notes
// the call and hands it on to ComPort's implementation; a dispatched call is
// one the spy sees, a direct one is not seen although its effect on the
// device shows that it ran.
#include "port_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace porttest {
namespace {

// Guards the list of names, so that a spy running on another thread than the test's can note its
// call while the test reads or clears.
std::mutex callsMutex;
// Takes no lock itself: whoever uses the returned list must hold callsMutex, as the three
// functions below do.
std::vector<std::string>& calls() {
    static std::vector<std::string> seen;
    return seen;
}
void noteCall(const char* name) {
    std::lock_guard lock(callsMutex);
    calls().push_back(name);
}
void clearCalls() {
    std::lock_guard lock(callsMutex);
    calls().clear();
}
// Tells only that the method was noted at least once since the last clearCalls(), not how often or
// by whom. A row's verdict thus depends on clearing right before its action.
bool called(const std::string& name) {
    std::lock_guard lock(callsMutex);
    return std::find(calls().begin(), calls().end(), name) != calls().end();
}

// ComPort's own implementation of a method, from its class's table.
somMethodPtr inherited(somMToken token) {
    return SOMClass_somGetClassMtab(ComPortClassData.classObject)
        ->entries[reinterpret_cast<uintptr_t>(token) - 1];
}

// Expands once per row of the method table, so a method added there gets its spy without a change
// here. The name is noted before the call goes on, which puts a caller ahead of its callees in the
// list. The kind column selects the result type and whether a value is returned.
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    COMPORT_RESULT_##kind spy##name(ComPort* somSelf COMPORT_EXPAND params) {                      \
        noteCall(#name);                                                                           \
        COMPORT_RETURN_##kind reinterpret_cast<somTD_ComPort_##name>(                              \
            inherited(ComPortClassData.name))(somSelf COMPORT_EXPAND args);                        \
    }
#include <comport_methods.h>
#undef COMPORT_METHOD

SOMClass* underConstruction = nullptr;

// The order matters: the class object is made from the metaclass, published through
// underConstruction, tied to its parent, given its overrides, and only then declared ready.
// Overrides must be in place before somClassReady, which completes the class.
void constructSpyingPort(SOMClass* parent, SOMClass* metaclass) {
    SOMClass* cls = SOMClass_somNew(metaclass);
    underConstruction = cls;
    SOMClass_somInitClass(cls, "SpyingPort", parent, 0, 0, 1, 0);
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    SOMClass_somOverrideSMethod(cls, somIdFromString(#name), SOM_METHOD(&spy##name));
#include <comport_methods.h>
#undef COMPORT_METHOD
    SOMClass_somClassReady(cls);
}

SOMClass* spyingPortClass() {
    // Built once and shared by every Scene, so the class is not constructed again for each row.
    // The metaclass is taken from the parent's own class object, which keeps ComPort's class
    // methods available on the subclass.
    static SOMClass* cls = [] {
        SOMClass* parent = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
        SOMClass* metaclass = reinterpret_cast<SOMObject*>(parent)->mtab->classObject;
        somConstructClass(&constructSpyingPort, parent, metaclass, &underConstruction);
        return underConstruction;
    }();
    return cls;
}

bool sawRequest(const VirtualPort& dev, uint32_t function) {
    return !ioctlsOf(dev.dev->log(), function).empty();
}
bool sawClose(const VirtualPort& dev) {
    for (const auto& e : dev.dev->log())
        if (e.kind == os::DeviceLogEntry::Kind::Close) return true;
    return false;
}

// A running spying object with COM4 open; COM5 is there to switch to.
struct Scene {
    // The members are built before the constructor's body and destroyed after the destructor's, so
    // the virtual ports are there when COM4 is opened and still there when the object is ended and
    // freed.
    NoticeCapture notices;
    VirtualPort com4{"COM4"};
    VirtualPort com5{"COM5"};
    ComPort* port = nullptr;

    Scene() {
        SOMClass* cls = spyingPortClass(); // the SOM macros read their receiver twice
        port = reinterpret_cast<ComPort*>(SOMClass_somNew(cls));
        ComPort_OS2COMInit(port);
        ComPort_SetComPortInfo(port, 4, 9600, 0, 8, 1, "");
        // Starting and opening leave requests in the log and names in the list; both are emptied
        // so that a row sees only what its own action causes.
        com4.dev->clearLog();
        clearCalls();
    }
    ~Scene() {
        // Some rows end the object themselves, so it is ended here only if it still runs.
        if (comport::running(comport::record(port))) ComPort_OS2COMExit(port);
        SOMObject_somFree(port);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
};

enum class Kind { Dispatched, Direct };

struct Row {
    const char* caller;
    const char* callee;
    Kind kind;
    std::function<void(Scene&)> act;
    // For a direct call: what the device shows once the callee has run
    // (none where its effect is only in the record).
    std::function<bool(Scene&)> ran;
};

// Gives FlushIncoming something to drain, so that it has reason to call GetByte. The bytes arrive
// through the reader, hence the wait until both are counted. BytesInOurBuffer is spied on as well,
// so the list is cleared after the polling.
void queueBytes(Scene& s) {
    s.com4.dev->injectReceived("ab");
    ASSERT_TRUE(testsupport::waitUntil([&] { return ComPort_BytesInOurBuffer(s.port) == 2; }, 2s));
    clearCalls();
}

const std::vector<Row>& rows() {
    using K = Kind;
    auto quickHangup = [](Scene& s) { ComPort_QuickHangup(s.port); };
    auto exit = [](Scene& s) { ComPort_OS2COMExit(s.port); };
    auto flushIncoming = [](Scene& s) {
        queueBytes(s);
        ComPort_FlushIncoming(s.port);
    };
    auto flushBuffer = [](Scene& s) { ComPort_FlushBuffer(s.port); };
    auto sendStringCR = [](Scene& s) { ComPort_SendStringCR(s.port, "a", 0); };
    // Asks for COM5 while COM4 is open, which makes one call do both halves: COM4's log shows the
    // close, and COM5's log shows the saving, DTR and line settings of the new port.
    auto switchPort = [](Scene& s) { ComPort_SetComPortInfo(s.port, 5, 9600, 0, 8, 1, ""); };
    auto bringRtsUp = [](Scene& s) { ComPort_BringRTSUp(s.port); };
    // Returns a check that carries the request code by value, so it stays valid in the static
    // table after this function has returned.
    auto com5 = [](uint32_t function) {
        return [function](Scene& s) { return sawRequest(s.com5, function); };
    };
    auto com4 = [](uint32_t function) {
        return [function](Scene& s) { return sawRequest(s.com4, function); };
    };
    // Rows may share an action, as the QuickHangup ones do; each still runs it anew on its own
    // Scene and looks at one callee.
    static const std::vector<Row> table = {
        {"QuickHangup", "LowerDTR", K::Dispatched, quickHangup, {}},
        {"QuickHangup", "RaiseDTR", K::Dispatched, quickHangup, {}},
        {"QuickHangup", "ModemStatus", K::Dispatched, quickHangup, {}},
        {"OS2COMExit", "FlushBuffer", K::Dispatched, exit, {}},
        {"OS2COMExit", "ClosePort", K::Dispatched, exit, {}},
        {"FlushBuffer", "FlushOutgoing", K::Dispatched, flushBuffer, {}},
        {"FlushBuffer", "FlushIncoming", K::Dispatched, flushBuffer, {}},
        {"FlushIncoming", "BufferSize", K::Dispatched, flushIncoming, {}},
        {"FlushIncoming", "GetByte", K::Dispatched, flushIncoming, {}},
        {"SendStringCR", "SendString", K::Dispatched, sendStringCR, {}},
        {"SendStringCR", "SendCR", K::Dispatched, sendStringCR, {}},
        {"SendString",
         "SendByte",
         K::Dispatched,
         [](Scene& s) { ComPort_SendString(s.port, "a", 0); },
         {}},
        {"SendCR", "SendByte", K::Dispatched, [](Scene& s) { ComPort_SendCR(s.port); }, {}},
        {"SendLF", "SendByte", K::Dispatched, [](Scene& s) { ComPort_SendLF(s.port); }, {}},
        {"SendCRLF", "SendByte", K::Dispatched, [](Scene& s) { ComPort_SendCRLF(s.port); }, {}},
        {"SetComPortInfo", "BringRTSUp", K::Dispatched, switchPort, {}},
        {"SetComPortInfo", "EnableFIFOs", K::Dispatched, switchPort, {}},
        {"SetComPortInfo", "ClosePort", K::Direct, switchPort,
         [](Scene& s) { return sawClose(s.com4); }},
        {"SetComPortInfo", "SaveCOMParameters", K::Direct, switchPort, com5(ASYNC_GETDCBINFO)},
        {"SetComPortInfo", "RaiseDTR", K::Direct, switchPort, com5(ASYNC_SETMODEMCTRL)},
        {"SetComPortInfo", "SetOS2DCB", K::Direct, switchPort, com5(ASYNC_SETDCBINFO)},
        {"ClosePort", "RestoreCOMParameters", K::Direct,
         [](Scene& s) { ComPort_ClosePort(s.port); }, com4(ASYNC_SETDCBINFO)},
        {"BringRTSUp", "SetOS2DCB", K::Direct, bringRtsUp, com4(ASYNC_SETDCBINFO)},
        {"BringRTSUp", "ModemStatus", K::Direct, bringRtsUp, com4(ASYNC_GETMODEMINPUT)},
        {"SetXONXOFF", "SetOS2DCB", K::Direct, [](Scene& s) { ComPort_SetXONXOFF(s.port, 1); },
         com4(ASYNC_SETDCBINFO)},
        {"SetRTSCTS", "SetOS2DCB", K::Direct, [](Scene& s) { ComPort_SetRTSCTS(s.port, 0); },
         com4(ASYNC_SETDCBINFO)},
        {"the reader", "ChunkIn", K::Direct,
         [](Scene& s) {
             s.com4.dev->injectReceived("r");
             // The result is not tested here because the row's check reads the same count again. A
             // byte that reached the object's buffer is the sign that ChunkIn ran.
             testsupport::waitUntil([&] { return ComPort_BytesInOurBuffer(s.port) == 1; }, 2s);
         },
         [](Scene& s) { return ComPort_BytesInOurBuffer(s.port) == 1; }},
        {"OS2COMInit",
         "ResetAvgCPS",
         K::Direct,
         [](Scene& s) {
             // The Scene has already started the object, so it is ended first to let OS2COMInit
             // run again. Clearing in between drops the names that the exit itself caused.
             ComPort_OS2COMExit(s.port);
             clearCalls();
             ComPort_OS2COMInit(s.port);
         },
         {}},
        {"BufferSize",
         "GetBytesInBuffer",
         K::Direct,
         [](Scene& s) { ComPort_BufferSize(s.port); },
         {}},
        {"BufferSize", "ChunkIn", K::Direct, [](Scene& s) { ComPort_BufferSize(s.port); }, {}},
    };
    return table;
}

TEST(CallKinds, EachCallBetweenMethodsIsDispatchedOrDirectAsTheClassFixesIt) {
    for (const Row& row : rows()) {
        const bool dispatched = row.kind == Kind::Dispatched;
        SCOPED_TRACE(std::string(row.caller) + " -> " + row.callee +
                     (dispatched ? " dispatched" : " direct"));
        // A new object and new ports for each row keep one action's state, such as a closed port
        // or an ended object, out of the next.
        Scene scene;
        ASSERT_EQ(ComPort_IsOpen(scene.port), 4);
        // The IsOpen check above went through a spy too, so its name is dropped before the action.
        clearCalls();
        row.act(scene);
        // Works both ways: a dispatched callee must be in the list, and a direct one must be
        // absent from it.
        EXPECT_EQ(called(row.callee), dispatched);
        // Absence from the list alone would also fit a callee that was never called, so where the
        // device can show its effect, that is checked as well.
        if (row.ran) {
            EXPECT_TRUE(row.ran(scene)) << "the direct call ran";
        }
    }
}

} // namespace
} // namespace porttest
