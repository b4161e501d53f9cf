/* The C binding, the services header, the caret parser and the virtual
 * modem's header with every macro and inline function they give a client
 * used once, so that a client's warnings see all of them. Compiled (not run) as C, C99 and later,
 * and as C++, C++11 and later, where ComPort stays the incomplete type of <comport.h>. */
#include <comport.h>
#include <comport_caret.h>
#include <comport_os.h>
#include <comport_virtual.h>
#include <som.h>
#include <string.h>

static void noMethod(void) {}

int32_t everyMacro(ComPort* port, SOMClass* cls, SOMClassMgr* mgr, somId id);

int32_t everyMacro(ComPort* port, SOMClass* cls, SOMClassMgr* mgr, somId id) {
    somMethodPtr method = SOM_METHOD(noMethod);
    int32_t sum = ComPort_IsOpen(port) + M_ComPort_clsQueryModuleHandle(cls);
    SOMObject* object = SOMClass_somNew(cls);
    ComPort* made = ComPortNew();

    sum += SOMObject_somIsA(port, SOMObject_somGetClass(port));
    sum += SOMObject_somGetClassName(port)[0];
    SOMClass_somInitClass(cls, "Name", cls, 8u, 1, 1, 2);
    sum += !SOMClass_somGetInstanceToken(cls);
    sum += !SOMClass_somAddStaticMethod(cls, id, id, method, method, method);
    sum += !SOMClass_somGetPClsMtab(cls);
    SOMClass_somSetClassData(cls, &ComPortClassData);
    SOMClass_somClassReady(cls);
    sum += !SOMClass_somGetMethodDescriptor(cls, id);
    SOMClass_somOverrideSMethod(cls, id, method);
    sum += SOMClass_somGetName(cls)[0];
    sum += !SOMClass_somGetParent(cls);
    sum += SOMClass_somDescendedFrom(cls, cls);
    sum += SOMClass_somGetInstanceSize(cls) > 8u;
    sum += !SOMClass_somGetClassMtab(cls);
    sum += !SOMClassMgr_somFindClass(mgr, id, 1, 2);
    sum += SOMClassMgr_somLocateClassFile(mgr, id, 1, 2)[0];
    sum += !somResolveFast(object, ComPortClassData.IsOpen);
    sum += !somTestClsFast(object, cls, "c_binding.c", 1);
    SOMObject_somFree(object);
    SOMObject_somFree(port);
    SOMObject_somFree(made);
    return sum;
}

size_t caretAndModem(const char* text, size_t length);

size_t caretAndModem(const char* text, size_t length) {
    size_t sum = ComPortCaretControlByte(text[0]);
    ComPortVirtualModem* modem;
    for (size_t i = 0; i < length;) {
        ComPortCaretUnit unit = ComPortCaretUnitAt(text, length, i);
        i += unit.consumed;
        if (unit.kind == COMPORT_CARET_SEND) sum += unit.byte;
        if (unit.kind == COMPORT_CARET_PAUSE) sum += COMPORT_CARET_PAUSE_MS;
        if (unit.kind == COMPORT_CARET_NOTHING) sum += 1;
    }
    if (ComPortStartVirtualModem("COM1", COMPORT_MODEM_ON_PTY, 1, &modem) != NO_ERROR) return sum;
    sum += strlen(ComPortVirtualModemPath(modem)) + (COMPORT_MODEM_ON_DEVICE == 0);
    sum += strlen(COMPORT_VIRTUAL_MODEM_IDENTIFICATION) + strlen(COMPORT_VIRTUAL_MODEM_CONNECT);
    ComPortStopVirtualModem(modem);
    return sum;
}
