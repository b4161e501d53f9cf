// A small sysfs and /dev for the tool's device listing and matching, under
// a root given to the tool as COMPORT_LIST_ROOT. The standard one has a USB
// serial converter (usb-serial below its interface), a CDC ACM device (the
// interface itself), a UART and a serial-core port with no UART (type 0,
// left out). Device nodes are links to real character devices (a pty, or
// /dev/null where nothing is opened).
#pragma once

#include "unix_socket_peer.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace tooltest {

class FakeSystem {
  public:
    struct Empty {};
    explicit FakeSystem(Empty) {
        dir("sys/bus/usb-serial/drivers/ftdi_sio");
        dir("sys/bus/usb/drivers/cdc_acm");
        dir("sys/bus/platform/drivers/serial8250");
        dir("sys/class/tty");
        dir("dev/serial/by-id");
    }
    FakeSystem() : FakeSystem(Empty{}) {
        usbSerial("ttyUSB0", "1-1", "0403", "6001", "A10K\"Q", "FTDI", "FT232R USB UART");
        link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0", "../../ttyUSB0");
        acm("ttyACM0", "1-2", "2341", "0043");
        const std::string uart = "sys/devices/platform/serial8250";
        link(uart + "/subsystem", "../../../bus/platform");
        link(uart + "/driver", "../../../bus/platform/drivers/serial8250");
        tty("ttyS0", uart, "4\n");
        tty("ttyS1", uart, "0\n");
        dir("sys/class/tty/console"); // no device: not a port
    }
    const std::string& root() const { return dir_.path(); }

    // An FTDI-like converter's port NAME on the USB device PORT (1-1).
    void usbSerial(const std::string& name, const std::string& port, const std::string& vid,
                   const std::string& pid, const std::string& serial,
                   const std::string& manufacturer = {}, const std::string& product = {}) {
        const std::string usb = "sys/devices/usb1/" + port;
        file(usb + "/idVendor", vid + "\n");
        file(usb + "/idProduct", pid + "\n");
        if (!serial.empty()) file(usb + "/serial", serial + "\n");
        if (!manufacturer.empty()) file(usb + "/manufacturer", manufacturer + "\n");
        if (!product.empty()) file(usb + "/product", product + "\n");
        const std::string at = usb + "/" + port + ":1.0/" + name;
        link(at + "/subsystem", "../../../../../bus/usb-serial");
        link(at + "/driver", "../../../../../bus/usb-serial/drivers/ftdi_sio");
        tty(name, at);
    }
    // A CDC ACM device NAME on the USB device PORT.
    void acm(const std::string& name, const std::string& port, const std::string& vid,
             const std::string& pid) {
        const std::string usb = "sys/devices/usb1/" + port;
        file(usb + "/idVendor", vid + "\n");
        file(usb + "/idProduct", pid + "\n");
        link(usb + "/" + port + ":1.0/subsystem", "../../../../bus/usb");
        link(usb + "/" + port + ":1.0/driver", "../../../../bus/usb/drivers/cdc_acm");
        tty(name, usb + "/" + port + ":1.0");
    }
    // dev/NAME leads to target (a pty's slave, /dev/null).
    void node(const std::string& name, const std::string& target) {
        std::filesystem::remove(root() + "/dev/" + name);
        link("dev/" + name, target);
    }
    // The device is unplugged: its class entry and its node go.
    void remove(const std::string& name) {
        std::filesystem::remove_all(root() + "/sys/class/tty/" + name);
        std::filesystem::remove(root() + "/dev/" + name);
    }
    void link(const std::string& path, const std::string& target) {
        const std::filesystem::path at =
            std::filesystem::path(root() + "/" + path).lexically_normal();
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    }

  private:
    void dir(const std::string& path) { std::filesystem::create_directories(root() + "/" + path); }
    void file(const std::string& path, const std::string& content) {
        dir(std::filesystem::path(path).parent_path());
        std::ofstream(root() + "/" + path) << content;
    }
    void tty(const std::string& name, const std::string& device, const std::string& type = {}) {
        dir("sys/class/tty/" + name);
        link("sys/class/tty/" + name + "/device", "../../../../" + device);
        if (!type.empty()) file("sys/class/tty/" + name + "/type", type);
    }
    testsupport::TempDir dir_;
};

} // namespace tooltest
