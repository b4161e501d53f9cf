// The ComPort class: its exported class-data records, the registration
// table of its 57 methods, and ComPortNewClass, which builds the class once.
//
// Everything per method is generated from include/comport_methods.h: the
// identifiers, the stubs and the registration table (laid out in
// registration order by a permutation computed at compile time). The tables
// are constant data: loading the library runs nothing.
#include "class_building.h"
#include "comport_data.h"
#include "methods.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

BINDING_CLASS_DATA_RECORDS(ComPort)

namespace {

constexpr const char* kFile = somrt::baseName(__FILE__);
constexpr int32_t kMajorVersion = ComPort_MajorVersion;
constexpr int32_t kMinorVersion = ComPort_MinorVersion;

// ---- Identifiers: name and descriptor of every method ------------------
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    constinit char* nameText_##name = const_cast<char*>(#name);                                    \
    constinit char* descriptorText_##name = const_cast<char*>("----");                             \
    constexpr somId nameId_##name = &nameText_##name;                                              \
    constexpr somId descriptorId_##name = &descriptorText_##name;
#include <comport_methods.h>
#undef COMPORT_METHOD

// ---- One description per slot ------------------------------------------
template <int Slot>
struct Method;
#define COMPORT_METHOD(slot, reg, name, kind, params, args)                                        \
    template <>                                                                                    \
    struct Method<slot> {                                                                          \
        using Fn = decltype(&comport::name);                                                       \
        static constexpr Fn impl = &comport::name;                                                 \
        static constexpr auto token = &ComPortClassDataStructure::name;                            \
        static constexpr const somId* nameId = &nameId_##name;                                     \
        static constexpr const somId* descriptorId = &descriptorId_##name;                         \
        using Stubs = somrt::MethodStubs<Fn, &ComPortClassData, token, nameId>;                    \
    };
#include <comport_methods.h>
#undef COMPORT_METHOD

// ---- Registration order --------------------------------------------------
struct SlotAndReg {
    int slot;
    int reg;
};
constexpr SlotAndReg kRows[] = {
#define COMPORT_METHOD(slot, reg, name, kind, params, args) {slot, reg},
#include <comport_methods.h>
#undef COMPORT_METHOD
};
constexpr size_t kMethodCount = std::size(kRows);
static_assert(kMethodCount == 57);
static_assert(sizeof(ComPortClassDataStructure) == (kMethodCount + 1) * sizeof(void*),
              "one token word per method after the class object");

// slotByReg[r - 1] is the slot of the method registered r-th.
constexpr std::array<int, kMethodCount> registrationOrder() {
    std::array<int, kMethodCount> slotByReg{};
    for (size_t i = 0; i < kMethodCount; ++i) {
        const SlotAndReg& row = kRows[i];
        if (row.slot != int(i) + 1) throw "rows must be listed in slot order";
        if (row.reg < 1 || row.reg > int(kMethodCount) || slotByReg[size_t(row.reg - 1)] != 0)
            throw "each registration position must be used exactly once";
        slotByReg[size_t(row.reg - 1)] = row.slot;
    }
    return slotByReg;
}
constexpr std::array<int, kMethodCount> kSlotByReg = registrationOrder();

// ---- The registration table, in registration order ---------------------
template <typename Seq>
struct Registration;
template <size_t... I>
struct Registration<std::index_sequence<I...>> {
    static const binding::StaticMethod table[sizeof...(I)];
};
template <size_t... I>
const binding::StaticMethod Registration<std::index_sequence<I...>>::table[sizeof...(I)] = {
    {&(ComPortClassData.*Method<kSlotByReg[I]>::token), Method<kSlotByReg[I]>::nameId,
     Method<kSlotByReg[I]>::descriptorId, SOM_METHOD(Method<kSlotByReg[I]>::impl),
     SOM_METHOD(&Method<kSlotByReg[I]>::Stubs::redispatch),
     SOM_METHOD(&Method<kSlotByReg[I]>::Stubs::apply)}...};
using RegistrationTable = Registration<std::make_index_sequence<kMethodCount>>;

// ---- The one inherited method ComPort overrides ---------------------------

// Freeing a running object ends its life first: its reader thread would
// otherwise go on writing into the freed record. Then SOMObject's own.
void uninitComPort(SOMObject* self) {
    auto* port = reinterpret_cast<ComPort*>(self);
    if (comport::running(comport::record(port))) ComPort_OS2COMExit(port);
    const auto slot = reinterpret_cast<uintptr_t>(SOMObjectClassData.somUninit) - 1;
    reinterpret_cast<void (*)(SOMObject*)>(ComPortCClassData.parentMtab->entries[slot])(self);
}

const binding::Override kOverrides[] = {
    {"somUninit", SOM_METHOD(&uninitComPort)},
};

constexpr binding::ClassDescription kClass = {
    "ComPort",
    kFile,
    kMajorVersion,
    kMinorVersion,
    sizeof(ComPortData),
    {"SOMObject", &SOMObjectNewClass, 1, 1, binding::kNoParent},
    {"M_ComPort", &M_ComPortNewClass, 0, 0, binding::kNoMetaclass},
    RegistrationTable::table,
    binding::recordsOf(ComPortClassData, ComPortCClassData),
    kOverrides};

} // namespace

extern "C" SOMClass* ComPortNewClass(int32_t majorVersion, int32_t minorVersion) {
    return binding::ClassBuilder<kClass>::newClass(majorVersion, minorVersion, __LINE__);
}
