#include "cprocessexit.h"

#include <atomic>
#include <cstdio>

#include <unistd.h>

namespace {
std::atomic<bool> g_threadLeft{false};
}

void CProcessExit::threadLeftRunning()
{
    g_threadLeft.store(true, std::memory_order_release);
}

int CProcessExit::finish(int code)
{
    if (!g_threadLeft.load(std::memory_order_acquire))
        return code;
    std::fflush(nullptr);
    ::_exit(code);
}
