// The class's own implementations of its 57 methods (direct calls), declared
// from the method table. Dispatched calls use ComPort_<Method> from <comport.h>.
#pragma once

#include <comport.h>

namespace comport {

#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    COMPORT_RESULT_##kind name(ComPort* somSelf COMPORT_EXPAND params);
#include <comport_methods.h>
#undef COMPORT_METHOD

} // namespace comport
