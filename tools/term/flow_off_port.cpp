#include "term/flow_off_port.h"

namespace tool {

namespace {

// The session asked for RTS/CTS off before the open (see Session): nothing
// to send then. Anything else is put off here, without a look at CTS.
int32_t keepRtsCtsOff(ComPort* port) {
    if (ComPort_GetRTSCTS(port) != 0) ComPort_SetRTSCTS(port, 0);
    return 0;
}

SOMClass* underConstruction = nullptr;

void constructFlowOffPort(SOMClass* parent, SOMClass* metaclass) {
    SOMClass* cls = SOMClass_somNew(metaclass);
    underConstruction = cls;
    SOMClass_somInitClass(cls, "ComPortFlowOff", parent, 0, 0, 1, 0);
    SOMClass_somOverrideSMethod(cls, somIdFromString("BringRTSUp"), SOM_METHOD(&keepRtsCtsOff));
    SOMClass_somClassReady(cls);
}

} // namespace

SOMClass* flowOffPortClass() {
    static SOMClass* const cls = [] {
        SOMClass* parent = ComPortNewClass(ComPort_MajorVersion, ComPort_MinorVersion);
        SOMClass* metaclass = reinterpret_cast<SOMObject*>(parent)->mtab->classObject;
        somConstructClass(&constructFlowOffPort, parent, metaclass, &underConstruction);
        return underConstruction;
    }();
    return cls;
}

} // namespace tool
