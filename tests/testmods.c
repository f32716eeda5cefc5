/* Module records for the host's checks at load: how many hooks a point can
 * take, and an init that fails.  Every hook counts its runs in hooks_ran.
 * And `tracer`, a hook on every point, for the order a request runs them. */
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

/* tracer writes each point it is called at into trace_points, and stops at
 * stop_point once stop_skip calls there have passed. */
#define TRACE_MAX 32

EXPORT int trace_points[TRACE_MAX];
EXPORT int trace_len = 0;
EXPORT int stop_point = 0;
EXPORT int stop_skip = 0;

static int
traced(int point)
{
    if (trace_len < TRACE_MAX) {
        trace_points[trace_len++] = point;
    }
    if (point != stop_point) {
        return XOI_OK;
    }
    if (stop_skip > 0) {
        stop_skip--;
        return XOI_OK;
    }
    return XOI_ERROR;
}

static int at_uri_map(xoi_param_t *p) { (void) p; return traced(XOI_HKPT_URI_MAP); }
static int at_req_body(xoi_param_t *p) { (void) p; return traced(XOI_HKPT_RCVD_REQ_BODY); }
static int at_resp_header(xoi_param_t *p) { (void) p; return traced(XOI_HKPT_RCVD_RESP_HEADER); }
static int at_resp_body(xoi_param_t *p) { (void) p; return traced(XOI_HKPT_RCVD_RESP_BODY); }
static int at_restart(xoi_param_t *p) { (void) p; return traced(XOI_HKPT_HANDLER_RESTART); }
static int at_http_end(xoi_param_t *p) { (void) p; return traced(XOI_HKPT_HTTP_END); }

#define T(point, cb) { point, cb, XOI_HOOK_NORMAL, XOI_FLAG_ENABLED }

static xoi_serverhook_t every[] = {
    T(XOI_HKPT_HTTP_END, at_http_end),
    T(XOI_HKPT_RCVD_RESP_BODY, at_resp_body),
    T(XOI_HKPT_RCVD_RESP_HEADER, at_resp_header),
    T(XOI_HKPT_RCVD_REQ_BODY, at_req_body),
    T(XOI_HKPT_HANDLER_RESTART, at_restart),
    T(XOI_HKPT_URI_MAP, at_uri_map),
    END
};

EXPORT xoi_module_t tracer = RECORD(every, 0);
