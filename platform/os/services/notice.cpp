// Notices for the user. There is no desktop: a notice is one line on
// standard error, unless a program has installed a hook to take it.
#include "os_services.h"
#include "services/threads.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex hookMutex;
PFNNOTICE noticeHook = nullptr;
void* noticeContext = nullptr;

} // namespace

extern "C" {

uint32_t WinMessageBox(HWND, HWND, const char* text, const char* title, uint32_t, uint32_t) {
    os::detail::suspensionPoint();
    const char* t = title ? title : "";
    const char* x = text ? text : "";
    PFNNOTICE hook;
    void* context;
    {
        std::lock_guard lock(hookMutex);
        hook = noticeHook;
        context = noticeContext;
    }
    if (hook) return hook(t, x, context);
    std::fprintf(stderr, "%s: %s\n", t, x);
    std::fflush(stderr);
    return MBID_OK;
}

void OsSetNoticeHook(PFNNOTICE hook, void* context) {
    std::lock_guard lock(hookMutex);
    noticeHook = hook;
    noticeContext = context;
}

} // extern "C"
