// Match rules: which serial device to open when its name is not known in
// advance (a USB adapter is ttyUSB0 today and ttyUSB3 tomorrow). A rule is
// a comma-separated list of conditions, all of which a device must meet:
//
//   VVVV:PPPP       USB vendor and product ID, hex (0403:6001)
//   serial:TEXT     the USB serial number, exactly
//   driver:NAME     the kernel driver (ftdi_sio, cdc_acm, pl2303, serial8250)
//   by-id:GLOB      a /dev/serial/by-id link's name, a shell pattern; with a
//                   '/' in it, the link's whole path
#pragma once

#include "list/serial_devices.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

class DeviceMatch {
  public:
    // Reads a rule; a UsageError saying what is wrong otherwise.
    static DeviceMatch parse(std::string_view text);

    bool matches(const SerialDevice& device) const;
    // The first device of the list (which is in device name order) that
    // matches and whose node is there.
    std::optional<SerialDevice> first(const std::vector<SerialDevice>& devices) const;
    const std::string& text() const { return text_; } // as given

  private:
    enum class Kind { UsbId, Serial, Driver, ById };
    struct Condition {
        Kind kind;
        std::string value; // for UsbId: "vvvv:pppp", lower case
    };
    bool meets(const Condition& c, const SerialDevice& device) const;

    std::string text_;
    std::vector<Condition> conditions_;
};

} // namespace tool
