/* The object-model runtime: classes, method tables, tokens and dispatch.
 *
 * An object's first word points to its method table; the method table's
 * first word is the object's class. Classes are objects too: their class is
 * a metaclass, SOMClass or a class derived from it (such as M_ComPort).
 *
 * Word sizes on this 64-bit target. Where the original 32-bit interface
 * spoke of "32-bit words", integers stay 32 bits (int32_t / uint32_t) and
 * addresses, method tokens, data tokens and the words of class-data records
 * are pointer-sized; every record keeps the ORDER of its words. An apply
 * stub's argument list is the platform's variadic argument list (va_list):
 * on the original target that was exactly the address of consecutive 32-bit
 * words, and va_arg reads the same arguments in the same order here.
 *
 * Method tokens are method-table indexes: somResolve is one load, no search.
 * Instance-data tokens are byte offsets: each class's part of an instance
 * follows its parent's.
 */
#ifndef SOM_H_INCLUDED
#define SOM_H_INCLUDED

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SOMEXTERN_API __attribute__((visibility("default")))
#else
#define SOMEXTERN_API
#endif

/* The casts of the inline functions and macros here and in <comport.h>: C's
 * form in C, a named cast in C++, so that a client built with
 * -Wold-style-cast sees no warning. An object pointer handed to a macro may
 * point to an incomplete type (ComPort in C++ without <comport.hpp>), so the
 * C++ form is reinterpret_cast: every object type starts with its SOMAny. */
#ifdef __cplusplus
#define SOM_CAST_(type, value) reinterpret_cast<type>(value)
#else
#define SOM_CAST_(type, value) ((type)(value))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct somMethodTabStruct somMethodTab;
typedef struct SOMAny_struct {
    somMethodTab* mtab;
} SOMAny;
typedef SOMAny SOMObject;
typedef SOMAny SOMClass;
typedef SOMAny SOMClassMgr;

/* An identifier: the address of a pointer to its text. somIdFromString
 * interns texts, so equal texts give the same identifier; the runtime also
 * accepts static identifiers of the form  static char* t = "Name"; (somId)&t. */
typedef char** somId;
typedef void* somToken;
typedef somToken somMToken; /* method token: (table index + 1); 0 means none */
typedef somToken somDToken; /* instance-data token: (byte offset + 1); 0 means none */
typedef void (*somMethodPtr)(void);
typedef void (*somMethodProc)(void);
/* A method implementation or stub of any function type as a method table
 * word (somAddStaticMethod, somOverrideSMethod); somResolve's result is cast
 * back to the method's own type before the call. Valid C and C++: a cast to
 * void (*)(void) warns in neither. */
#define SOM_METHOD(f) SOM_CAST_(somMethodPtr, f)

/* Apply stub: the object, two words it does not use, and the argument list. */
typedef int32_t (*somApplyStub)(SOMObject* self, void* reserved1, void* reserved2, va_list args);

struct somMethodTabStruct {
    SOMClass* classObject; /* the class of every object using this table */
    uint32_t instanceSize; /* bytes of an instance, header included */
    uint32_t entryCount;   /* number of entries below */
    /* entryCount entries, indexed by (method token - 1): the table is
     * allocated that long. One is declared, as ISO C++ has no flexible
     * array member. */
    somMethodPtr entries[1];
};

/* ---- Runtime state ----------------------------------------------------- */
SOMEXTERN_API extern SOMClassMgr* SOMClassMgrObject; /* null until somEnvironmentNew */
SOMEXTERN_API extern int32_t SOM_TraceLevel;         /* above 0 enables trace output */
/* The error procedure: replaceable. The default writes the code, file and
 * line to standard error and returns. */
typedef void (*somErrorProc)(int32_t code, const char* fileName, int32_t lineNumber);
SOMEXTERN_API extern somErrorProc SOMError;
/* Where somPrintf's characters go: replaceable. The default writes to
 * standard output. Returns 1 on success. */
typedef int32_t (*somOutCharProc)(char c);
SOMEXTERN_API extern somOutCharProc SOMOutCharRoutine;

/* ---- Functions ---------------------------------------------------------- */
/* Starts the runtime once (later calls return the same manager). */
SOMEXTERN_API SOMClassMgr* somEnvironmentNew(void);
SOMEXTERN_API SOMClass* SOMObjectNewClass(int32_t majorVersion, int32_t minorVersion);
SOMEXTERN_API SOMClass* SOMClassNewClass(int32_t majorVersion, int32_t minorVersion);
SOMEXTERN_API SOMClass* SOMClassMgrNewClass(int32_t majorVersion, int32_t minorVersion);

typedef void (*somClassInitRoutine)(SOMClass* parent, SOMClass* metaclass);
/* Calls routine(parent, metaclass) before returning; *classUnderConstruction
 * is the routine's to fill. Registers the class with the class manager once
 * the routine has made it ready. */
SOMEXTERN_API void somConstructClass(somClassInitRoutine routine, SOMClass* parent,
                                     SOMClass* metaclass, SOMClass** classUnderConstruction);

SOMEXTERN_API somId somIdFromString(const char* text);
SOMEXTERN_API const char* somStringFromId(somId id);
SOMEXTERN_API int32_t somCompareIds(somId a, somId b); /* 1 when the texts are equal */

/* Returns obj. When obj is not an instance of cls or of a class derived from
 * it, reports through SOMError (code SOMERROR_BadClass) first. */
SOMEXTERN_API SOMObject* somTestCls(SOMObject* obj, SOMClass* cls, const char* fileName,
                                    int32_t lineNumber);
SOMEXTERN_API somMethodPtr somResolve(SOMObject* obj, somMToken token);
SOMEXTERN_API void* somDataResolve(SOMObject* obj, somDToken token);
/* printf's formats; GCC and Clang check a literal format against its arguments. */
#if defined(__GNUC__)
#define SOM_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define SOM_PRINTF_FORMAT(f, a)
#endif
SOMEXTERN_API int32_t somPrintf(const char* format, ...) SOM_PRINTF_FORMAT(1, 2);
SOMEXTERN_API int32_t somVprintf(const char* format, va_list args) SOM_PRINTF_FORMAT(1, 0);
/* 1 when obj's class is cls or derives from it. */
SOMEXTERN_API int32_t somIsObj(SOMObject* obj, SOMClass* cls);

/* The common cases of somTestCls and somResolve answered in line, for the
 * generated bindings: an object whose class is exactly cls, and a token
 * inside the object's table. Everything else goes to the runtime, which
 * checks subclasses and reports bad objects and tokens. */
static inline SOMObject* somTestClsFast(SOMObject* obj, SOMClass* cls, const char* fileName,
                                        int32_t lineNumber) {
    if (obj && obj->mtab->classObject == cls) return obj;
    return somTestCls(obj, cls, fileName, lineNumber);
}
static inline somMethodPtr somResolveFast(SOMObject* obj, somMToken token) {
    uintptr_t index = SOM_CAST_(uintptr_t, token) - 1;
    if (obj && index < obj->mtab->entryCount) return obj->mtab->entries[index];
    return somResolve(obj, token);
}

enum {
    SOMERROR_BadClass = 20029,     /* somTestCls: object of the wrong class */
    SOMERROR_NoSuchMethod = 20039, /* dispatch by a name the class does not have */
    SOMERROR_BadToken = 20049,     /* a token that is not the class's */
    SOMERROR_Memory = 20059,
    SOMERROR_ClassState = 20069,   /* a class not ready (somNew) or already ready (changes) */
    SOMERROR_MethodExists = 20089, /* somAddStaticMethod: the class or an ancestor already has a
                                      method of that name; override it with somOverrideSMethod */
};

/* What a class knows of one of its methods (introduced or inherited). */
typedef struct somMethodInfoStruct {
    somId name; /* as registered */
    somId descriptor;
    somMToken token;
    somMethodPtr method; /* the implementation given when it was added */
    somMethodPtr redispatchStub;
    somMethodPtr applyStub; /* a somApplyStub */
} somMethodInfo;
/* 1 and *info filled when cls has the method, else 0. */
SOMEXTERN_API int32_t somGetMethodInfo(SOMClass* cls, somId name, somMethodInfo* info);
SOMEXTERN_API int32_t somGetMethodInfoByToken(SOMClass* cls, somMToken token, somMethodInfo* info);

/* ---- Class data records ------------------------------------------------- */
typedef struct SOMObjectClassDataStructure {
    SOMClass* classObject;
    somMToken somFree;         /* void (SOMObject*) */
    somMToken somGetClass;     /* SOMClass* (SOMObject*) */
    somMToken somGetClassName; /* const char* (SOMObject*) */
    somMToken somIsA;          /* int32_t (SOMObject*, SOMClass*) */
    somMToken somInit;         /* void (SOMObject*): run by somNew, after zeroing */
    somMToken somUninit;       /* void (SOMObject*): run by somFree, before release */
} SOMObjectClassDataStructure;

typedef struct SOMObjectCClassDataStructure {
    somMethodTab* parentMtab;
    somDToken instanceDataToken;
    /* Variadic dispatch by name: given the object, the method's name
     * identifier, its descriptor and the method's arguments, call that method
     * of the object (overrides honoured) and return its result. */
    void (*somDispatchV)(SOMObject* self, somId methodId, somId descriptor, ...);
    int32_t (*somDispatchL)(SOMObject* self, somId methodId, somId descriptor, ...);
} SOMObjectCClassDataStructure;

typedef struct SOMClassClassDataStructure {
    SOMClass* classObject;
    somMToken somNew;                 /* SOMObject* (SOMClass*): zeroed instance data */
    somMToken somInitClass;           /* void (SOMClass*, const char* name, SOMClass* parent,
                                         uint32_t instancePartSize, int32_t maxStaticMethods,
                                         int32_t major, int32_t minor) */
    somMToken somGetInstanceToken;    /* somDToken (SOMClass*) */
    somMToken somAddStaticMethod;     /* somMToken (SOMClass*, somId name, somId descriptor,
                                         somMethodPtr method, somMethodPtr redispatchStub,
                                         somMethodPtr applyStub); null, with
                                         SOMERROR_MethodExists, for a name the class
                                         already has */
    somMToken somGetPClsMtab;         /* somMethodTab* (SOMClass*): the parent's table */
    somMToken somSetClassData;        /* void (SOMClass*, void* classData) */
    somMToken somClassReady;          /* void (SOMClass*) */
    somMToken somGetMethodDescriptor; /* somId (SOMClass*, somId name) */
    somMToken somOverrideSMethod;     /* void (SOMClass*, somId name, somMethodPtr method) */
    somMToken somGetName;             /* const char* (SOMClass*) */
    somMToken somGetParent;           /* SOMClass* (SOMClass*) */
    somMToken somDescendedFrom;       /* int32_t (SOMClass*, SOMClass* ancestor) */
    somMToken somGetInstanceSize;     /* uint32_t (SOMClass*) */
    somMToken somGetClassMtab;        /* somMethodTab* (SOMClass*): this class's table */
} SOMClassClassDataStructure;

typedef struct SOMClassCClassDataStructure {
    somMethodTab* parentMtab;
    somDToken instanceDataToken;
} SOMClassCClassDataStructure;

typedef struct SOMClassMgrClassDataStructure {
    SOMClass* classObject;
    somMToken somFindClass; /* SOMClass* (SOMClassMgr*, somId name, int32_t major, int32_t minor) */
    somMToken somLocateClassFile; /* const char* (SOMClassMgr*, somId name, int32_t major,
                                     int32_t minor): path of the shared library holding the class */
    somMToken somRegisterClass;   /* void (SOMClassMgr*, SOMClass*) */
} SOMClassMgrClassDataStructure;

SOMEXTERN_API extern SOMObjectClassDataStructure SOMObjectClassData;
SOMEXTERN_API extern SOMObjectCClassDataStructure SOMObjectCClassData;
SOMEXTERN_API extern SOMClassClassDataStructure SOMClassClassData;
SOMEXTERN_API extern SOMClassCClassDataStructure SOMClassCClassData;
SOMEXTERN_API extern SOMClassMgrClassDataStructure SOMClassMgrClassData;

/* ---- Dispatched calls on runtime classes ------------------------------- */
/* Each checks the receiver's class, resolves the token and calls. */
#define SOM_DISPATCH_(cd, obj, method, type)                                                       \
    SOM_CAST_(type, somResolve(somTestCls(SOM_CAST_(SOMObject*, obj), (cd).classObject, __FILE__,  \
                                          __LINE__),                                               \
                               (cd).method))

#define SOMObject_somFree(obj)                                                                     \
    SOM_DISPATCH_(SOMObjectClassData, obj, somFree, void (*)(SOMObject*))                          \
    (SOM_CAST_(SOMObject*, obj))
#define SOMObject_somGetClass(obj)                                                                 \
    SOM_DISPATCH_(SOMObjectClassData, obj, somGetClass, SOMClass* (*)(SOMObject*))                 \
    (SOM_CAST_(SOMObject*, obj))
#define SOMObject_somGetClassName(obj)                                                             \
    SOM_DISPATCH_(SOMObjectClassData, obj, somGetClassName, const char* (*)(SOMObject*))           \
    (SOM_CAST_(SOMObject*, obj))
#define SOMObject_somIsA(obj, cls)                                                                 \
    SOM_DISPATCH_(SOMObjectClassData, obj, somIsA, int32_t (*)(SOMObject*, SOMClass*))             \
    (SOM_CAST_(SOMObject*, obj), (cls))

#define SOMClass_somNew(cls)                                                                       \
    SOM_DISPATCH_(SOMClassClassData, cls, somNew, SOMObject* (*)(SOMClass*))(cls)
#define SOMClass_somInitClass(cls, name, parent, size, count, major, minor)                        \
    SOM_DISPATCH_(                                                                                 \
        SOMClassClassData, cls, somInitClass,                                                      \
        void (*)(SOMClass*, const char*, SOMClass*, uint32_t, int32_t, int32_t, int32_t))          \
    (cls, name, parent, size, count, major, minor)
#define SOMClass_somGetInstanceToken(cls)                                                          \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetInstanceToken, somDToken (*)(SOMClass*))(cls)
#define SOMClass_somAddStaticMethod(cls, id, desc, method, redispatch, apply)                      \
    SOM_DISPATCH_(                                                                                 \
        SOMClassClassData, cls, somAddStaticMethod,                                                \
        somMToken (*)(SOMClass*, somId, somId, somMethodPtr, somMethodPtr, somMethodPtr))          \
    (cls, id, desc, method, redispatch, apply)
#define SOMClass_somGetPClsMtab(cls)                                                               \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetPClsMtab, somMethodTab* (*)(SOMClass*))(cls)
#define SOMClass_somSetClassData(cls, cds)                                                         \
    SOM_DISPATCH_(SOMClassClassData, cls, somSetClassData, void (*)(SOMClass*, void*))(cls, cds)
#define SOMClass_somClassReady(cls)                                                                \
    SOM_DISPATCH_(SOMClassClassData, cls, somClassReady, void (*)(SOMClass*))(cls)
#define SOMClass_somGetMethodDescriptor(cls, id)                                                   \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetMethodDescriptor, somId (*)(SOMClass*, somId))     \
    (cls, id)
#define SOMClass_somOverrideSMethod(cls, id, method)                                               \
    SOM_DISPATCH_(SOMClassClassData, cls, somOverrideSMethod,                                      \
                  void (*)(SOMClass*, somId, somMethodPtr))                                        \
    (cls, id, method)
#define SOMClass_somGetName(cls)                                                                   \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetName, const char* (*)(SOMClass*))(cls)
#define SOMClass_somGetParent(cls)                                                                 \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetParent, SOMClass* (*)(SOMClass*))(cls)
#define SOMClass_somDescendedFrom(cls, ancestor)                                                   \
    SOM_DISPATCH_(SOMClassClassData, cls, somDescendedFrom, int32_t (*)(SOMClass*, SOMClass*))     \
    (cls, ancestor)

#define SOMClass_somGetInstanceSize(cls)                                                           \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetInstanceSize, uint32_t (*)(SOMClass*))(cls)
#define SOMClass_somGetClassMtab(cls)                                                              \
    SOM_DISPATCH_(SOMClassClassData, cls, somGetClassMtab, somMethodTab* (*)(SOMClass*))(cls)

#define SOMClassMgr_somFindClass(mgr, id, major, minor)                                            \
    SOM_DISPATCH_(SOMClassMgrClassData, mgr, somFindClass,                                         \
                  SOMClass* (*)(SOMClassMgr*, somId, int32_t, int32_t))                            \
    (mgr, id, major, minor)
#define SOMClassMgr_somLocateClassFile(mgr, id, major, minor)                                      \
    SOM_DISPATCH_(SOMClassMgrClassData, mgr, somLocateClassFile,                                   \
                  const char* (*)(SOMClassMgr*, somId, int32_t, int32_t))                          \
    (mgr, id, major, minor)

#ifdef __cplusplus
}
#endif

#endif /* SOM_H_INCLUDED */
