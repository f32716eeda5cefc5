/* Module records for the host's checks at load: how many hooks a point can
 * take, and an init that fails.  Every hook counts its runs in hooks_ran. */
#include "host/xoi_module.h"

#define EXPORT __attribute__((visibility("default")))

EXPORT int hooks_ran = 0;

static int
count_run(xoi_param_t *p)
{
    (void) p;
    hooks_ran++;
    return XOI_OK;
}

static int
init_fails(xoi_module_t *m)
{
    (void) m;
    return -1;
}

#define H   { XOI_HKPT_URI_MAP, count_run, XOI_HOOK_NORMAL, XOI_FLAG_ENABLED }
#define H4  H, H, H, H
#define END { 0, 0, 0, 0 }

static xoi_serverhook_t eight[] = { H4, H4, END };
static xoi_serverhook_t nine[] = { H4, H4, H, END };
static xoi_serverhook_t sixteen[] = { H4, H4, H4, H4, END };
static xoi_serverhook_t seventeen[] = { H4, H4, H4, H4, H, END };

#define RECORD(hooks, init) { XOI_MODULE_SIGNATURE, init, 0, 0, "test module", hooks, { 0 } }

EXPORT xoi_module_t hooks8 = RECORD(eight, 0);
EXPORT xoi_module_t hooks9 = RECORD(nine, 0);
EXPORT xoi_module_t hooks16 = RECORD(sixteen, 0);
EXPORT xoi_module_t hooks17 = RECORD(seventeen, 0);
EXPORT xoi_module_t initfails = RECORD(0, init_fails);
