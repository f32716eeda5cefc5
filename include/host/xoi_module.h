/*
 * The host's module interface: the records a module exports and the host
 * reads, the hook argument, and the service table the host hands to every
 * thread that calls into a module.
 *
 * Plain C, so that modules and hosts in either language share one layout.
 */
#ifndef XOI_MODULE_H
#define XOI_MODULE_H

#include <stdint.h>
#include <sys/uio.h> /* struct iovec */

#ifdef __cplusplus
extern "C" {
#endif

/* Module signature word: the magic "XOIM", one letter a byte from the top,
 * in the high 32 bits, and the interface version in the low 32 bits.  The
 * host refuses a record whose word differs. */
#define XOI_MODULE_MAGIC      0x584F494DULL
#define XOI_MODULE_VERSION    0x00010002ULL
#define XOI_MODULE_SIGNATURE  ((int64_t)((XOI_MODULE_MAGIC << 32) | XOI_MODULE_VERSION))

/* Hook results. */
#define XOI_OK     0
#define XOI_ERROR  (-1)

/* Hook points. */
#define XOI_HKPT_URI_MAP            6
#define XOI_HKPT_RCVD_REQ_BODY      9
#define XOI_HKPT_RCVD_RESP_HEADER  10
#define XOI_HKPT_RCVD_RESP_BODY    12
#define XOI_HKPT_HANDLER_RESTART   13
#define XOI_HKPT_HTTP_END          16

/* Hook priorities: lower runs first. */
#define XOI_HOOK_FIRST   (-10)
#define XOI_HOOK_NORMAL   10
#define XOI_HOOK_LAST     30

/* Hook flags.  An entry without XOI_FLAG_ENABLED is off for a session until
 * the module switches it on with enable_hook. */
#define XOI_FLAG_ENABLED  8

/* Log levels. */
#define XOI_LOG_ERROR  3000
#define XOI_LOG_WARN   4000
#define XOI_LOG_INFO   6000
#define XOI_LOG_DEBUG  7000

/* Configuration levels. */
#define XOI_CFG_SERVER    1
#define XOI_CFG_LISTENER  2
#define XOI_CFG_VHOST     4
#define XOI_CFG_CONTEXT   8

/* Module-data levels. */
#define XOI_DATA_HTTP  0

/* Request variables, for get_req_var_by_id. */
typedef enum XOI_REQ_VARIABLE {
    XOI_VAR_REMOTE_ADDR  = 0,
    XOI_VAR_REMOTE_PORT  = 1,
    XOI_VAR_REQ_METHOD   = 5,
    XOI_VAR_SERVER_NAME  = 14,
    XOI_VAR_SERVER_PORT  = 16,
    XOI_VAR_SERVER_PROTO = 17
} XOI_REQ_VARIABLE;

/* Response header ids, for get_resp_header and set_resp_header. */
#define XOI_RSPHDR_CONTENT_LENGTH   3
#define XOI_RSPHDR_LOCATION        13

/* One HTTP session of the host; opaque to modules. */
typedef struct xoi_session_s xoi_session_t;

/* The host's request-handler record; opaque here. */
typedef struct xoi_reqhandler_s xoi_reqhandler_t;

typedef struct xoi_module_s xoi_module_t;

/* The argument of every hook callback. */
typedef struct xoi_param_s {
    const xoi_session_t *session;
} xoi_param_t;

typedef int (*xoi_hook_pf)(xoi_param_t *rec);

typedef struct xoi_serverhook_s {
    int          index;     /* hook point */
    xoi_hook_pf  cb;
    short        priority;
    short        flag;
} xoi_serverhook_t;

typedef struct xoi_config_key_s {
    const char  *config_key;
    uint16_t     id;
    uint16_t     level;
} xoi_config_key_t;

typedef struct module_param_info_s {
    uint16_t  key_index;   /* row of the module's key table */
    uint16_t  val_len;
    char     *val;         /* NUL-terminated at val + val_len */
} module_param_info_t;

typedef struct xoi_confparser_s {
    void *(*parse_config)(module_param_info_t *param, int param_count,
                          void *initial_config, int level, const char *name);
    void  (*free_config)(void *config);
    xoi_config_key_t *config_keys;
} xoi_confparser_t;

struct xoi_module_s {
    int64_t             signature;
    int               (*init_pf)(xoi_module_t *module);
    xoi_reqhandler_t   *reqhandler;
    xoi_confparser_t   *config_parser;
    const char         *about;
    xoi_serverhook_t   *serverhook;
    int32_t             reserved[34];
};

typedef int (*xoi_release_pf)(void *data);

#if defined(__GNUC__)
#define XOI_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define XOI_PRINTF(f, a)
#endif

/* The host's services. */
typedef struct xoi_api_s {
    void  (*log)(const xoi_session_t *session, int level, const char *fmt, ...)
          XOI_PRINTF(3, 4);
    void *(*get_config)(const xoi_session_t *session, const xoi_module_t *module);
    int   (*enable_hook)(const xoi_session_t *session, const xoi_module_t *module,
                         int on, const int *hkpts, int count);
    int   (*init_module_data)(const xoi_module_t *module, xoi_release_pf release,
                              int level);
    int   (*set_module_data)(const xoi_session_t *session, const xoi_module_t *module,
                             int level, void *data);
    void *(*get_module_data)(const xoi_session_t *session, const xoi_module_t *module,
                             int level);
    void  (*free_module_data)(const xoi_session_t *session, const xoi_module_t *module,
                              int level, xoi_release_pf release);
    int   (*get_req_env)(const xoi_session_t *session, const char *name,
                         unsigned int name_len, char *buf, int buf_len);
    int   (*get_req_var_by_id)(const xoi_session_t *session, int id, char *buf,
                               int buf_len);
    const char *(*get_req_query_string)(const xoi_session_t *session, int *len);
    int   (*get_req_org_uri)(const xoi_session_t *session, char *buf, int buf_len);
    int   (*get_req_headers_count)(const xoi_session_t *session);
    int   (*get_req_headers)(const xoi_session_t *session, struct iovec *names,
                             struct iovec *values, int max);
    int64_t (*get_req_content_length)(const xoi_session_t *session);
    int   (*set_req_wait_full_body)(const xoi_session_t *session);
    void *(*get_req_body_buf)(const xoi_session_t *session);
    void *(*get_resp_body_buf)(const xoi_session_t *session);
    int64_t (*get_body_buf_size)(void *buf);
    int   (*is_body_buf_eof)(void *buf, int64_t offset);
    const char *(*acquire_body_buf_block)(void *buf, int64_t offset, int *len);
    void  (*release_body_buf_block)(void *buf, int64_t offset);
    int   (*get_resp_headers_count)(const xoi_session_t *session);
    int   (*get_resp_headers)(const xoi_session_t *session, struct iovec *names,
                              struct iovec *values, int max);
    int   (*get_resp_header)(const xoi_session_t *session, unsigned int id,
                             const char *name, int name_len, struct iovec *values,
                             int max);
    int   (*get_status_code)(const xoi_session_t *session);
    void  (*set_status_code)(const xoi_session_t *session, int code);
    int   (*set_resp_header)(const xoi_session_t *session, unsigned int id,
                             const char *name, int name_len, const char *value,
                             int value_len, int flag);
} xoi_api_t;

/* Set by the host on each of its threads before it calls into a module;
 * defined in the host process and resolved when a module is loaded. */
extern __thread const xoi_api_t *g_api;

#ifdef __cplusplus
}
#endif

#endif /* XOI_MODULE_H */
