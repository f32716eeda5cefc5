// For test binaries that define engine functions of their own: the module's
// references bind to those first, and they reach the engine's definitions
// here.  Found in the engine's library itself: every engine name such a
// binary uses is defined in it, so the linker may drop the library from its
// needed list, and then RTLD_NEXT finds nothing.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qvtest {

template <typename F>
F
engineFunction(const char *name)
{
    static void *lib = dlopen("libmodsecurity.so.3", RTLD_NOW | RTLD_GLOBAL);
    void *f = lib != nullptr ? dlsym(lib, name) : nullptr;
    if (f == nullptr) {
        fprintf(stderr, "cannot find the engine's %s\n", name);
        abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace qvtest

// Defines the engine function `name` in the test binary: `before` gets the
// function's name, then the engine's own definition runs.  `before` may
// throw, or arm what the next call of the test's own fakes reports.
#define QV_FORWARD(ret, name, params, args, before)                        \
    ret name params                                                        \
    {                                                                      \
        static auto f = qvtest::engineFunction<ret(*) params>(#name);      \
        before(#name);                                                     \
        return f args;                                                     \
    }
