// The virtual modem's C entry points (<comport_virtual.h>): one of the two
// modem ports behind a name, for clients of the installed library.
#include "virtual_modem.h"

#include <comport_virtual.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

// A handle given to a client has exactly one of these set, and which one it is serves as the
// record of where the modem runs.
struct ComPortVirtualModem {
    std::unique_ptr<tool::VirtualModemPort> onDevice;
    std::unique_ptr<tool::PtyModemPort> onPty;
};

extern "C" {

APIRET ComPortStartVirtualModem(const char* comName, uint32_t where, BOOL32 echo,
                                ComPortVirtualModem** modem) {
    if (!comName || !modem || (where != COMPORT_MODEM_ON_DEVICE && where != COMPORT_MODEM_ON_PTY))
        return ERROR_INVALID_PARAMETER;
    if (!*comName) return ERROR_INVALID_NAME;
    try {
        // Owned here until release(), so when a port constructor throws the handle is freed and
        // *modem is left untouched.
        auto started = std::make_unique<ComPortVirtualModem>();
        if (where == COMPORT_MODEM_ON_PTY)
            started->onPty = std::make_unique<tool::PtyModemPort>(comName, echo != 0);
        else
            started->onDevice = std::make_unique<tool::VirtualModemPort>(comName, echo != 0);
        *modem = started.release();
        return NO_ERROR;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const tool::ModemNameRefused&) {
        // A pseudo-terminal that cannot be had is a plain std::runtime_error and ends below as
        // ERROR_GEN_FAILURE.
        return ERROR_INVALID_NAME;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

const char* ComPortVirtualModemPath(const ComPortVirtualModem* modem) {
    // The text belongs to the port, so the pointer is good until ComPortStopVirtualModem.
    return modem && modem->onPty ? modem->onPty->slavePath().c_str() : "";
}

void ComPortStopVirtualModem(ComPortVirtualModem* modem) {
    // A null handle is harmless; otherwise the port's destructor joins its thread.
    delete modem;
}

} // extern "C"
