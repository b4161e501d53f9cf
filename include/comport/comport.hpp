// ComPort: a serial-port class. C++ usage binding.
//
//   ComPort* port = ComPort::New();
//   port->OS2COMInit();
//   port->SetComPortInfo(1, 115200, 0, 8, 1, "");
//   port->SendStringCR("AT", 0);
//   ...
//   port->ClosePort();
//   port->OS2COMExit();
//   port->somFree();
//
// Every member function makes the same dispatched call as ComPort_<Method>
// from <comport.h>, so a subclass's override runs.
#ifndef COMPORT_HPP_INCLUDED
#define COMPORT_HPP_INCLUDED

#include <comport.h>

// A table's parameter list is "()" or "(, T a, U b, ...)": the member
// function takes "void" or "T a, U b, ...". COMPORT_DROP_FIRST tells the two
// apart by counting commas, so that no variadic macro is ever called with
// nothing for its "..." (which ISO C++ before C++20 does not allow).
#define COMPORT_ARG_12(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, ...) a12
#define COMPORT_HAS_COMMA(...) COMPORT_ARG_12(__VA_ARGS__, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, ~)
#define COMPORT_PARAMS_0(x) void
#define COMPORT_PARAMS_1(x, ...) __VA_ARGS__
#define COMPORT_PARAMS_PICK(has, ...) COMPORT_PARAMS_##has(__VA_ARGS__)
#define COMPORT_PARAMS_WITH(has, ...) COMPORT_PARAMS_PICK(has, __VA_ARGS__)
#define COMPORT_DROP_FIRST_I(...) COMPORT_PARAMS_WITH(COMPORT_HAS_COMMA(__VA_ARGS__), __VA_ARGS__)
#define COMPORT_DROP_FIRST(...) COMPORT_DROP_FIRST_I(~__VA_ARGS__)

struct ComPort : SOMAny {
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    COMPORT_RESULT_##kind name(COMPORT_DROP_FIRST params) {                                        \
        COMPORT_RETURN_##kind ComPort_##name(this COMPORT_EXPAND args);                            \
    }
#include "comport_methods.h"
#undef COMPORT_METHOD

    // Builds the class if need be and creates an object (zeroed instance data).
    static ComPort* New() {
        return ComPortNew();
    }
    // The class object (an M_ComPort), built if need be.
    static SOMClass* Class() {
        SOMClass* cls = ComPortClassData.classObject;
        return cls ? cls : ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
    }
    // The module handle of the library that holds the class.
    static int32_t ModuleHandle() {
        return M_ComPort_clsQueryModuleHandle(Class());
    }

    void somFree() {
        SOMObject_somFree(this);
    }

    ComPort() = delete; // objects come from the class: New()
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;
};

#endif /* COMPORT_HPP_INCLUDED */
