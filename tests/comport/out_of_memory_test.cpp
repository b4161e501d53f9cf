// Running out of memory while the object opens its port is no abort: no
// exception leaves SetComPortInfo, the port is open or closed, and once it
// is closed nothing is left open, whichever allocation failed.
#include "failing_allocator.h"
#include "port_fixture.h"

namespace porttest {
namespace {

using namespace std::chrono_literals;

class OutOfMemory : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        init();
    }
};

TEST_F(OutOfMemory, AnOpenThatRunsOutOfMemoryLeavesNothingOpen) {
    PipePeer pipe;
    PtyPort tty("COM12");
    const std::pair<int32_t, std::string> targets[] = {{PIPE_PORT, pipe.path}, {12, ""}};
    for (const auto& [number, name] : targets) {
        SCOPED_TRACE(number);
        testsupport::failEachAllocation(
            [&, number = number, name = name] {
                ComPort_SetComPortInfo(port, number, 9600, 0, 8, 1, name.c_str());
                return ComPort_IsOpen(port) == number ? APIRET(NO_ERROR)
                                                      : APIRET(ERROR_NOT_ENOUGH_MEMORY);
            },
            [&] {
                ComPort_ClosePort(port);
                if (pipe.peer.accept(0ms)) pipe.peer.closeConnection();
            },
            [] {}, [](APIRET) { return true; }); // open or closed: either is sound
    }
}

} // namespace
} // namespace porttest
