/* A module for the end-to-end tests: its first request hook sleeps for as
 * many milliseconds as the request's environment gives in sleep_ms, and so
 * holds the worker that runs it, as the engine does over a large body. */
#include <stdlib.h>
#include <time.h>

#include "host/xoi_module.h"

#define EXPORT __attribute__((visibility("default")))

static int
sleep_hook(xoi_param_t *p)
{
    char buf[16] = { 0 };
    int  n = g_api->get_req_env(p->session, "sleep_ms", 8, buf, sizeof(buf) - 1);
    if (n > 0 && n < (int) sizeof(buf)) {
        long            ms = strtol(buf, NULL, 10);
        struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    return XOI_OK;
}

static xoi_serverhook_t hooks[] = {
    { XOI_HKPT_URI_MAP, sleep_hook, XOI_HOOK_NORMAL, XOI_FLAG_ENABLED },
    { 0, 0, 0, 0 },
};

EXPORT xoi_module_t sleeper = { XOI_MODULE_SIGNATURE, 0, 0, 0, "sleeps in its request hook",
                                hooks, { 0 } };
