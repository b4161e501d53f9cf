/* ComPort: a serial-port class. C usage binding.
 *
 *   ComPort *port = ComPortNew();
 *   ComPort_OS2COMInit(port);
 *   ComPort_SetComPortInfo(port, 1, 115200, 0, 8, 1, "");
 *   ComPort_SendStringCR(port, "AT", 0);
 *   ...
 *   ComPort_ClosePort(port);
 *   ComPort_OS2COMExit(port);
 *   SOMObject_somFree(port);
 *
 * Every ComPort_<Method> call is dispatched through the object's method
 * table, so a subclass's override runs. Integer arguments and results are
 * 32-bit; text and buffer arguments are pointers.
 */
#ifndef COMPORT_H_INCLUDED
#define COMPORT_H_INCLUDED

#include <som.h>

#ifdef __cplusplus
extern "C" {
struct ComPort; /* completed by <comport.hpp> */
#else
typedef SOMObject ComPort;
#endif

#define ComPort_MajorVersion 1
#define ComPort_MinorVersion 2
#define M_ComPort_MajorVersion 1
#define M_ComPort_MinorVersion 2

/* Port numbers. */
#define COMPORT_NO_PORT 0
#define PIPE_PORT 9

#define COMPORT_RESULT_V void
#define COMPORT_RESULT_L int32_t
#define COMPORT_RETURN_V
#define COMPORT_RETURN_L return
#define COMPORT_EXPAND(...) __VA_ARGS__

/* The class object and one method token per method, in release order. */
typedef struct ComPortClassDataStructure {
    SOMClass* classObject;
#define COMPORT_METHOD(slot, reg, name, kind, params, args) somMToken name;
#include "comport_methods.h"
#undef COMPORT_METHOD
} ComPortClassDataStructure;

typedef struct ComPortCClassDataStructure {
    somMethodTab* parentMtab;
    somDToken instanceDataToken;
} ComPortCClassDataStructure;

typedef struct M_ComPortClassDataStructure {
    SOMClass* classObject;
    somMToken clsQueryModuleHandle;
} M_ComPortClassDataStructure;

typedef struct M_ComPortCClassDataStructure {
    somMethodTab* parentMtab;
    somDToken instanceDataToken;
} M_ComPortCClassDataStructure;

SOMEXTERN_API extern ComPortClassDataStructure ComPortClassData;
SOMEXTERN_API extern ComPortCClassDataStructure ComPortCClassData;
SOMEXTERN_API extern M_ComPortClassDataStructure M_ComPortClassData;
SOMEXTERN_API extern M_ComPortCClassDataStructure M_ComPortCClassData;

/* Build the class (once) and return it. 0 means any version. */
SOMEXTERN_API SOMClass* ComPortNewClass(int32_t majorVersion, int32_t minorVersion);
SOMEXTERN_API SOMClass* M_ComPortNewClass(int32_t majorVersion, int32_t minorVersion);

/* Method procedure types: somTD_ComPort_<Method>. */
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    typedef COMPORT_RESULT_##kind (*somTD_ComPort_##name)(ComPort * somSelf COMPORT_EXPAND params);
#include "comport_methods.h"
#undef COMPORT_METHOD

/* Dispatched calls: ComPort_<Method>(obj, ...). */
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    static inline COMPORT_RESULT_##kind ComPort_##name(ComPort* somSelf COMPORT_EXPAND params) {   \
        COMPORT_RETURN_##kind SOM_CAST_(                                                           \
            somTD_ComPort_##name,                                                                  \
            somResolveFast(somTestClsFast(SOM_CAST_(SOMObject*, somSelf),                          \
                                          ComPortClassData.classObject, "comport.h", slot),        \
                           ComPortClassData.name))(somSelf COMPORT_EXPAND args);                   \
    }
#include "comport_methods.h"
#undef COMPORT_METHOD

/* Builds the class if need be and creates an object (zeroed instance data). */
static inline ComPort* ComPortNew(void) {
    /* ComPortNewClass returns the class at once once it is built, and is safe
     * to call from several threads while it is being built. */
    SOMClass* cls = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
    return SOM_CAST_(ComPort*, SOMClass_somNew(cls));
}

/* The metaclass method: the module handle of the library that holds ComPort. */
typedef int32_t (*somTD_M_ComPort_clsQueryModuleHandle)(SOMClass* somSelf);
static inline int32_t M_ComPort_clsQueryModuleHandle(SOMClass* cls) {
    return SOM_CAST_(somTD_M_ComPort_clsQueryModuleHandle,
                     somResolve(somTestCls(cls, M_ComPortClassData.classObject, "comport.h", 0),
                                M_ComPortClassData.clsQueryModuleHandle))(cls);
}

#ifdef __cplusplus
}
#endif

#endif /* COMPORT_H_INCLUDED */
