// Apply and redispatch stubs, generated from a method implementation's type:
// one machinery for the runtime's own methods and for the class bindings.
//
// For an implementation of type Fn = R (*)(Self*, A...):
//   ApplyStub<Fn, ClassData, Token>::apply
//       int32_t (SOMObject*, void*, void*, va_list): reads each A from the
//       list in order, makes the dispatched call (class check, then the
//       token word resolved through the object's table, so an override runs)
//       and returns the result (0 for no result, or one that is not an
//       integer).
//   MethodStubs<Fn, ClassData, Token, NameId>::redispatch
//       R (Self*, A...): asks the object's class for the method's descriptor
//       and hands everything to the runtime's by-name dispatch entry, which
//       ends in the apply stub. Its methods return nothing or one 32-bit
//       integer.
// ClassData is the class-data record (its classObject word and the token
// word named by the member pointer Token); NameId the method's identifier.
#pragma once

#include <som.h>

#include <cstdint>
#include <tuple>
#include <type_traits>

namespace somrt {

// The type va_arg must read for an argument of type T (default promotions).
template <typename T>
using PromotedArg = std::conditional_t<std::is_integral_v<T> && (sizeof(T) < sizeof(int)), int, T>;

// The file name without its directories, for reports and trace lines.
constexpr const char* baseName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

template <typename Fn, auto* ClassData, auto Token>
struct ApplyStub;

template <typename R, typename Self, typename... A, auto* ClassData, auto Token>
struct ApplyStub<R (*)(Self*, A...), ClassData, Token> {
    using Proc = R (*)(Self*, A...);

    static Proc resolve(Self* self) {
        SOMObject* obj = somTestCls(reinterpret_cast<SOMObject*>(self), ClassData->classObject,
                                    baseName(__FILE__), __LINE__);
        return reinterpret_cast<Proc>(somResolve(obj, ClassData->*Token));
    }

    static int32_t apply(SOMObject* obj, void*, void*, [[maybe_unused]] va_list ap) {
        // Braced initialisation reads the arguments strictly in order.
        std::tuple<A...> args{static_cast<A>(va_arg(ap, PromotedArg<A>))...};
        Self* self = reinterpret_cast<Self*>(obj);
        Proc proc = resolve(self);
        auto call = [&](A... a) { return proc(self, a...); };
        if constexpr (std::is_integral_v<R>) {
            return static_cast<int32_t>(std::apply(call, args));
        } else {
            std::apply(call, args); // nothing, or a pointer that does not fit the answer
            return 0;
        }
    }
};

// A method returns nothing or one 32-bit integer.
template <typename R>
struct IsMethodResult : std::bool_constant<std::is_integral_v<R> && sizeof(R) <= sizeof(int32_t)> {
};
template <>
struct IsMethodResult<void> : std::true_type {};

template <typename Fn, auto* ClassData, auto Token, const somId* NameId>
struct MethodStubs;

template <typename R, typename Self, typename... A, auto* ClassData, auto Token,
          const somId* NameId>
struct MethodStubs<R (*)(Self*, A...), ClassData, Token, NameId>
    : ApplyStub<R (*)(Self*, A...), ClassData, Token> {
    static_assert(IsMethodResult<R>::value, "a method returns nothing or one 32-bit integer");

    static R redispatch(Self* self, A... args) {
        auto* obj = reinterpret_cast<SOMObject*>(self);
        SOMClass* cls = somTestCls(obj->mtab->classObject, SOMClassClassData.classObject,
                                   baseName(__FILE__), __LINE__);
        auto describe = reinterpret_cast<somId (*)(SOMClass*, somId)>(
            somResolve(cls, SOMClassClassData.somGetMethodDescriptor));
        somId descriptor = describe(cls, *NameId);
        if constexpr (std::is_void_v<R>) {
            SOMObjectCClassData.somDispatchV(obj, *NameId, descriptor, args...);
        } else {
            return static_cast<R>(
                SOMObjectCClassData.somDispatchL(obj, *NameId, descriptor, args...));
        }
    }
};

} // namespace somrt
