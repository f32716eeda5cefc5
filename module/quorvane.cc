/*
 * quorvane: puts every HTTP transaction of the host through the
 * libmodsecurity rule engine.
 *
 * The host finds the record `quorvane` and reaches everything else from it:
 * the configuration parser builds one msc_conf_t per configuration level,
 * the URI-map hook creates the session's engine transaction, the later hooks
 * feed it the bodies and the response, and EndSession closes it.
 */

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <strings.h>

#include <modsecurity/intervention.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

#include "host/xo_confparser.h"
#include "host/xoi_module.h"
#include "records.h"

// Hands one HTTP exchange to the engine phase by phase and turns the engine's verdict into a host
// status. Two kinds of record carry the state: one per configuration level with the engine, a rule
// set and the on/off switch, and one per session with the transaction and two body flags. The
// URI-map step feeds connection, URI and request headers in that order, then switches on the hooks
// that feed the rest. After every phase process_intervention asks the engine for a verdict, and
// anything but 200 ends the step with XOI_ERROR. Exceptions stay inside: configuration code logs
// them and carries on, request hooks stop the request.
#define QV_NAME     "quorvane"
#define QV_ABOUT    "quorvane 1.4"
// Keeps the symbol in the dynamic symbol table even when the build hides symbols by default;
// together with extern "C", which leaves the name unmangled, it lets the record be looked up by
// its plain name.
#define QV_EXPORT   __attribute__((visibility("default")))

/* The engine's body limits at or below this are never compared with an
 * announced length. */
#define QV_BODY_LIMIT_FLOOR  3000.0
/* Headers handed over from arrays on the stack; a longer list takes arrays
 * from the heap, and is worth a warning. */
#define QV_HEADERS_MAX       200

/* the engine declares its C interface inside its namespace for C++ */
using namespace modsecurity;

/* The rows of the key table; a parameter's key_index is one of them. */
enum {
    // These values double as positions in paramArray, so a new key goes before QV_NKEYS and its
    // row goes at the same position in the table.
    QV_KEY_ENABLE = 0,
    QV_KEY_RULES,
    QV_KEY_RULES_FILE,
    QV_KEY_RULES_REMOTE,
    QV_NKEYS
};


static int   init(xoi_module_t *pModule);
static int   releaseMData(void *data);
static void *ParseConfig(module_param_info_t *param, int param_count,
                         void *_initial_config, int level, const char *name);
static void  FreeConfig(void *_config);
static void  xo_modSecLogCb(void *_session, const void *data);
static int   setSecRule(msc_conf_t *pConfig, const char *value, int type,
                        const char *uri);

static int   UriMapHook(xoi_param_t *rec);
static int   reqBodyHook(xoi_param_t *rec);
static int   respHeaderHook(xoi_param_t *rec);
static int   respBodyHook(xoi_param_t *rec);
static int   EndSession(xoi_param_t *rec);

static int   feedConnection(xoi_param_t *rec, Transaction *t);
static int   feedUri(xoi_param_t *rec, Transaction *t);
static int   feedRequestHeaders(xoi_param_t *rec, Transaction *t);
static int   decideBodies(xoi_param_t *rec, ModData_t *myData);

static ModData_t *createModData(xoi_param_t *rec, msc_conf_t *conf);
static ModData_t *sessionData(const xoi_session_t *session, const char *hook);
static int   isBypassCheck(const xoi_session_t *session);
static int   process_intervention(Transaction *t, xoi_param_t *rec);
static int   hookFailed(const xoi_param_t *rec, const char *hook);


// Row order must follow the key enum, because applyParam and buildConfig index this table with
// key_index to get a name for the log. The extra last row has a null name and ends the list.
static xoi_config_key_t paramArray[QV_NKEYS + 1] = {
    { "modsecurity",              QV_KEY_ENABLE,       0 },   /* on | off */
    { "modsecurity_rules",        QV_KEY_RULES,        0 },   /* rule text */
    { "modsecurity_rules_file",   QV_KEY_RULES_FILE,   0 },   /* rule file path */
    { "modsecurity_rules_remote", QV_KEY_RULES_REMOTE, 0 },   /* key url */
    { nullptr,                    0,                   0 }
};

// Only the URI-map and HTTP-end rows start out enabled. The rows with flag 0 stay quiet until
// uriMap switches them on for a session, so a request that is disabled or bypassed never reaches
// them. EndSession is listed at two points, which is why it must cope with finding no record. The
// row with a null function ends the list.
static xoi_serverhook_t serverHooks[] = {
    { XOI_HKPT_URI_MAP,          UriMapHook,     XOI_HOOK_NORMAL, XOI_FLAG_ENABLED },
    { XOI_HKPT_RCVD_REQ_BODY,    reqBodyHook,    XOI_HOOK_FIRST,  0 },
    { XOI_HKPT_RCVD_RESP_HEADER, respHeaderHook, XOI_HOOK_FIRST,  0 },
    { XOI_HKPT_HANDLER_RESTART,  EndSession,     XOI_HOOK_NORMAL, 0 },
    { XOI_HKPT_HTTP_END,         EndSession,     XOI_HOOK_NORMAL, XOI_FLAG_ENABLED },
    /* after every other filter has touched the body */
    { XOI_HKPT_RCVD_RESP_BODY,   respBodyHook,   XOI_HOOK_LAST + 1, 0 },
    { 0,                         nullptr,        0,               0 }
};

static xoi_confparser_t configSt = {
    ParseConfig,
    FreeConfig,
    paramArray
};

extern "C" {
// The initialisers are positional: they have to stay in the order in which the host declares the
// fields of xoi_module_t.
QV_EXPORT xoi_module_t quorvane = {
    XOI_MODULE_SIGNATURE,
    init,
    nullptr,        /* no request handler */
    &configSt,
    QV_ABOUT,
    serverHooks,
    {}              /* reserved */
};
}

// The address of the record is the key under which configuration, session data and hook switches
// are all requested from the host, so every call has to pass this same pointer.
#define MODULE  (&quorvane)


/*
 * What the module does when something it depends on fails, at every entry
 * point above:
 *
 * - A host service that hands back nothing (no record for the level, no
 *   query, no body block) lets the request pass, with a log line where it
 *   means something is missing: the host is the authority on its request.
 * - An exception from the engine, or memory running out, never unwinds into
 *   the host.  In a hook it stops the request: the hook logs one line and
 *   returns XOI_ERROR without setting a status, so the host answers with its
 *   own error (xoi-host: 500).  EndSession and the configuration callbacks
 *   stop nothing; they log and go on.
 * - A rule, rules file or remote source the engine refuses is logged
 *   ("setSecRule(type N) ... failed") and the configuration goes on
 *   without it: the level then serves without those rules.  This fails
 *   open, as the host's configuration must still load; the log says so.
 */


/* ---- records and session data ------------------------------------------ */

static int
init(xoi_module_t *pModule)
{
    try {
        g_api->init_module_data(pModule, releaseMData, XOI_DATA_HTTP);
    } catch (...) {
        g_api->log(nullptr, XOI_LOG_ERROR, "[Module:%s] init failed.\n", QV_NAME);
    }
    return 0;
}


// Frees the transaction and then the record that points to it. It is reached in three ways:
// through the registration in init, through free_module_data in EndSession, and directly from
// createModData when the host did not keep the record. A null argument is accepted and does
// nothing.
static int
releaseMData(void *data)
{
    auto *myData = static_cast<ModData_t *>(data);

    if (myData == nullptr) {
        return 0;
    }
    try {
        if (myData->modsec_transaction != nullptr) {
            msc_transaction_cleanup(myData->modsec_transaction);
        }
    } catch (...) {
        g_api->log(nullptr, XOI_LOG_ERROR,
                   "[Module:%s] releaseMData failed inside the engine.\n", QV_NAME);
    }
    // Stands outside the try block so that the record is freed even if the engine throws while
    // cleaning up its transaction.
    delete myData;
    return 0;
}


/* ---- configuration -------------------------------------------------------- */

/* The remote-rules value without its first word, the key, for the log. */
static const char *
remoteValueForLog(const module_param_info_t *p)
{
    // Skips leading blanks, then the first word, then the blanks after it, and returns a pointer
    // into the value itself. For "KEY URL" the result is "URL"; for a lone "KEY" all three loops
    // run to the end and the result is the empty string, so a key given without a URL is not
    // printed either.
    const char *s = p->val;
    const char *end;

    if (s == nullptr) {
        return "";
    }
    end = s + p->val_len;
    // The cast to unsigned char matters here: isspace is undefined for negative values, which
    // plain char yields for bytes above 127 where it is signed.
    while (s < end && isspace((unsigned char) *s)) {
        s++;
    }
    while (s < end && *s != '\0' && !isspace((unsigned char) *s)) {
        s++;
    }
    while (s < end && isspace((unsigned char) *s)) {
        s++;
    }
    return s < end ? s : "";
}


// Applies one parameter to a level's record: the switch is set directly, rule text and rule files
// go straight to setSecRule, and the remote form is split into its two words first. The caller
// must have checked key_index, since the first statements already use it as an index into
// paramArray.
static void
applyParam(msc_conf_t *pConfig, const module_param_info_t *p, int i)
{
    const xoi_api_t *api = g_api;
    const char      *key = paramArray[p->key_index].config_key;
    const char      *val = p->val != nullptr ? p->val : "";

    api->log(nullptr, XOI_LOG_DEBUG, "[Module:%s] ParseConfig parameter[%d] %s %s\n",
             QV_NAME, i, key, p->key_index == QV_KEY_RULES_REMOTE ? remoteValueForLog(p) : val);

    // An empty value changes nothing, so for the switch the setting inherited from the enclosing
    // level stays in force.
    if (p->val_len == 0) {
        return;
    }

    switch (p->key_index) {

    case QV_KEY_RULES_REMOTE: {
        /* the splitter holds the words until it is released, on every way out */
        struct Splitter {
            xo_confparser_t cp;
            Splitter() { xo_confparser(&cp); }
            ~Splitter() { xo_confparser_d(&cp); }
        } splitter;
        xo_objarray_t   *pList;
        int              count;

        // The list and its strings live inside the splitter, so k and u below may be used only
        // within this case block. The destructor also runs when setSecRule throws.
        pList = xo_confparser_line(&splitter.cp, val, val + p->val_len);
        count = xo_objarray_getsize(pList);
        api->log(nullptr, XOI_LOG_DEBUG,
                 "[Module:%s] InRemoteRule parameter count: %d (must be 2: license url)\n",
                 QV_NAME, count);
        // Any other number of words leaves the rule set as it is; the debug line above, with the
        // count it found, is the only message about it.
        if (count == 2) {
            auto *k = static_cast<xo_str_t *>(xo_objarray_getobj(pList, 0));
            auto *u = static_cast<xo_str_t *>(xo_objarray_getobj(pList, 1));
            setSecRule(pConfig, xo_str_cstr(k), QV_KEY_RULES_REMOTE, xo_str_cstr(u));
        }
        break;
    }

    // Case is ignored, so "On" and "OFF" work. Any other word is logged as an error and leaves the
    // switch at its inherited value.
    case QV_KEY_ENABLE:
        if (strcasecmp(val, "on") == 0) {
            pConfig->enable = 1;
            api->log(nullptr, XOI_LOG_INFO, "[Module:%s] Enable flag interpreted as %d\n",
                     QV_NAME, 1);
        } else if (strcasecmp(val, "off") == 0) {
            pConfig->enable = 0;
            api->log(nullptr, XOI_LOG_INFO, "[Module:%s] Enable flag interpreted as %d\n",
                     QV_NAME, 0);
        } else {
            api->log(nullptr, XOI_LOG_ERROR,
                     "[Module:%s] ParseConfig error, '%s %s' not understood.\n",
                     QV_NAME, paramArray[QV_KEY_ENABLE].config_key, val);
        }
        break;

    default:
        // Rule text and rule files need no splitting: the whole value is passed on, and setSecRule
        // tells the two apart by the key index.
        setSecRule(pConfig, val, p->key_index, nullptr);
        break;
    }
}


static void
mergeFailed(const char *reason)
{
    g_api->log(nullptr, XOI_LOG_ERROR,
               "[Module:%s]ParseConfig msc_rules_merge failed - reason: '%s'.\n",
               QV_NAME, reason);
}


/* A merge that fails, refused or thrown, is logged like a refused rule
 * source: the level's own parameters still apply. */
static void
mergeRules(msc_conf_t *pConfig, const msc_conf_t *pInitConfig)
{
    const char *error = nullptr;

    try {
        if (msc_rules_merge(pConfig->rules_set, pInitConfig->rules_set, &error) < 0) {
            mergeFailed(error != nullptr ? error : "");
        }
    } catch (const std::exception &e) {
        mergeFailed(e.what());
    } catch (...) {
        mergeFailed("unknown exception");
    }
    /* the engine strdup()s a reason for every failure and never frees it */
    free(const_cast<char *>(error));
}


static void
buildConfig(msc_conf_t *pConfig, msc_conf_t *pInitConfig,
            module_param_info_t *param, int param_count, int level)
{
    const xoi_api_t *api = g_api;

    if (level == XOI_CFG_SERVER) {
        if (pInitConfig != nullptr) {
            api->log(nullptr, XOI_LOG_ERROR, "[Module:%s] ParseConfig found error.\n",
                     QV_NAME);
        }
        pConfig->modsec = msc_init();
        msc_set_connector_info(pConfig->modsec, QV_ABOUT);
        msc_set_log_cb(pConfig->modsec, xo_modSecLogCb);
        pConfig->rules_set = msc_create_rules_set();
        pConfig->enable = pInitConfig != nullptr ? pInitConfig->enable : 0;

    } else if (pInitConfig == nullptr || pInitConfig->modsec == nullptr
               || pInitConfig->rules_set == nullptr)
    {
        /*
         * Nothing to inherit an engine from: the record stays switched off
         * for good, whatever the level's parameters say, so that no request
         * ever reaches an engine that is not there.
         */
        if (pInitConfig == nullptr) {
            api->log(nullptr, XOI_LOG_ERROR,
                     "[Module:%s] ParseConfig level %d has no enclosing configuration, "
                     "module off at this level.\n", QV_NAME, level);
        } else {
            /* the enclosing level failed half-way through its own build */
            api->log(nullptr, XOI_LOG_ERROR,
                     "[Module:%s] ParseConfig level %d: the enclosing configuration has "
                     "no %s, module off at this level.\n", QV_NAME, level,
                     pInitConfig->modsec == nullptr ? "engine" : "rule set");
        }
        pConfig->rules_set = msc_create_rules_set();
        return;

    } else {
        pConfig->modsec = pInitConfig->modsec;
        pConfig->rules_set = msc_create_rules_set();
        pConfig->enable = pInitConfig->enable;
    }

    if (param == nullptr || param_count <= 0) {
        return;
    }

    /* an enclosing record left without a rule set has nothing to merge */
    if (pInitConfig != nullptr && pInitConfig->rules_set != nullptr) {
        mergeRules(pConfig, pInitConfig);
    }

    for (int i = 0; i < param_count; i++) {
        if (param[i].key_index >= QV_NKEYS) {
            api->log(nullptr, XOI_LOG_ERROR,
                     "[Module:%s] ParseConfig parameter[%d] has unknown key %d, ignored.\n",
                     QV_NAME, i, (int) param[i].key_index);
            continue;
        }
        /* like a refused rule: one parameter that fails stops no other */
        try {
            applyParam(pConfig, &param[i], i);
        } catch (...) {
            api->log(nullptr, XOI_LOG_ERROR,
                     "[Module:%s] ParseConfig parameter[%d] %s failed inside the engine, "
                     "ignored.\n", QV_NAME, i, paramArray[param[i].key_index].config_key);
        }
    }
}


// Returns a new record that FreeConfig later deletes, or null only when the record itself cannot
// be allocated. Failures inside the engine still yield a record, with inspection switched off if
// the engine or the rule set is missing.
static void *
ParseConfig(module_param_info_t *param, int param_count, void *_initial_config,
            int level, const char * /* name */)
{
    auto *pInitConfig = static_cast<msc_conf_t *>(_initial_config);
    // The nothrow form turns an allocation failure into a null result instead of an exception that
    // would leave through the host's call.
    auto *pConfig = new (std::nothrow) msc_conf_t;

    if (pConfig == nullptr) {
        return nullptr;
    }

    g_api->log(nullptr, XOI_LOG_INFO,
               "[Module:%s] ParseConfig entry, level %d, Quorvane v%s.%s.%s\n",
               QV_NAME, level, MODSECURITY_MAJOR, MODSECURITY_MINOR,
               MODSECURITY_PATCHLEVEL);
    // Set before buildConfig runs, so that FreeConfig can recognise a server-level record, and
    // with it the owner of the engine, even if building stops halfway.
    pConfig->level = level;

    try {
        buildConfig(pConfig, pInitConfig, param, param_count, level);
    } catch (...) {
        g_api->log(nullptr, XOI_LOG_ERROR,
                   "[Module:%s] ParseConfig level %d failed inside the engine, "
                   "keeping what was built.\n", QV_NAME, level);
    }

    /* a record without an engine or a rule set must never inspect */
    if (pConfig->modsec == nullptr || pConfig->rules_set == nullptr) {
        pConfig->enable = 0;
    }
    return pConfig;
}


// Undoes ParseConfig: each record gives up its own rule set, but only the server-level record
// cleans up the engine, because the other levels hold a copy of the same pointer. Cleaning it up
// at each level would free it several times. The record itself is deleted even if the engine
// throws.
static void
FreeConfig(void *_config)
{
    auto *pConfig = static_cast<msc_conf_t *>(_config);

    if (pConfig == nullptr) {
        return;
    }
    try {
        if (pConfig->level == XOI_CFG_SERVER && pConfig->modsec != nullptr) {
            msc_cleanup(pConfig->modsec);
        }
        if (pConfig->rules_set != nullptr) {
            msc_rules_cleanup(pConfig->rules_set);
        }
    } catch (...) {
        g_api->log(nullptr, XOI_LOG_ERROR,
                   "[Module:%s] FreeConfig failed inside the engine.\n", QV_NAME);
    }
    delete pConfig;
}


// Receives the engine's log lines. The first argument is the session pointer that createModData
// gave to msc_new_transaction, so each line is logged against the request it belongs to. The data
// is taken as a terminated string.
static void
xo_modSecLogCb(void *_session, const void *data)
{
    if (data == nullptr) {
        return;
    }
    /* called from inside the engine: nothing may unwind back into it */
    try {
        g_api->log(static_cast<const xoi_session_t *>(_session), XOI_LOG_INFO,
                   "[Module:%s] %s\n", QV_NAME, static_cast<const char *>(data));
    } catch (...) {
    }
}


static bool
isHttpsUrl(const char *uri)
{
    return uri != nullptr && strncasecmp(uri, "https://", 8) == 0;
}


// Adds rules from one of three sources to the level's rule set. For the remote type, value is the
// key and uri the address; for the others uri is null. The result is -1 for a refused URL, 0 for a
// type it does not handle, and otherwise what the engine returned, negative meaning failure.
// applyParam ignores it, so a rule that fails does not stop the configuration.
static int
setSecRule(msc_conf_t *pConfig, const char *value, int type, const char *uri)
{
    const xoi_api_t *api = g_api;
    const char      *error = nullptr;
    // For remote rules value holds the key, so the log messages show the URL in its place.
    const char      *shown = type == QV_KEY_RULES_REMOTE ? uri : value;
    int              ret;

    api->log(nullptr, XOI_LOG_INFO, "[Module:%s] setSecRule value: %s, type: %d %s\n",
             QV_NAME, shown, type, type == QV_KEY_RULES_REMOTE ? uri : "");

    switch (type) {
    case QV_KEY_RULES_REMOTE:
        /*
         * The engine sends the key to the server in a request header and
         * runs whatever comes back: over plain HTTP both would be open to
         * anyone on the path.
         */
        if (!isHttpsUrl(uri)) {
            api->log(nullptr, XOI_LOG_ERROR,
                     "[Module:%s]setSecRule(type %d) %s refused: remote rules need "
                     "an https:// URL.\n", QV_NAME, type, shown);
            return -1;
        }
        ret = msc_rules_add_remote(pConfig->rules_set, value, uri, &error);
        break;
    case QV_KEY_RULES_FILE:
        ret = msc_rules_add_file(pConfig->rules_set, value, &error);
        break;
    case QV_KEY_RULES:
        ret = msc_rules_add(pConfig->rules_set, value, &error);
        break;
    default:
        return 0;
    }

    if (ret < 0) {
        api->log(nullptr, XOI_LOG_ERROR,
                 "[Module:%s]setSecRule(type %d) %s failed, ret %d, reason: '%s'.\n",
                 QV_NAME, type, shown, ret, error != nullptr ? error : "");
    }
    // Runs on success as well: error is then normally still null, and free accepts null.
    free(const_cast<char *>(error));
    return ret;
}


/* ---- hooks ------------------------------------------------------------- */

/* A zero-filled buffer that the host fills with a request variable; the last
 * byte stays zero whatever the host writes. */
static void
getReqVar(const xoi_api_t *api, const xoi_session_t *session, int id, char *buf,
          int size, int *len = nullptr)
{
    int n;

    // Zeroing first means that a variable the host does not write reads as an empty string; a
    // missing port, for instance, then becomes 0 through atoi.
    memset(buf, 0, size);
    n = api->get_req_var_by_id(session, id, buf, size);
    buf[size - 1] = '\0';
    if (len != nullptr) {
        *len = n;
    }
}


using HeadersGet = int (*)(const xoi_session_t *, struct iovec *, struct iovec *, int);
using HeaderAdd = int (*)(Transaction *, const unsigned char *, size_t, const unsigned char *,
                          size_t);

/*
 * Every header the host holds goes to the engine, as pointer and length: a
 * header past the arrays on the stack must not escape inspection.  The room
 * grows with what the host hands over, never with the count it reports: a
 * count can say anything, the headers it fills in are headers it holds.
 */
static void
feedHeaders(const xoi_session_t *session, HeadersGet get, HeaderAdd add, Transaction *t)
{
    struct iovec                     key[QV_HEADERS_MAX], val[QV_HEADERS_MAX];
    std::unique_ptr<struct iovec[]>  more;
    struct iovec                    *k = key, *v = val;
    int                              room = QV_HEADERS_MAX;
    int                              stored;

    /* a host that fills the room may hold more: ask again with twice as much */
    while ((stored = get(session, k, v, room)) >= room && room <= INT_MAX / 2) {
        room *= 2;
        more.reset(new struct iovec[2 * static_cast<size_t>(room)]);
        k = more.get();
        v = more.get() + room;
    }
    if (stored > room) {
        stored = room;
    }
    for (int i = 0; i < stored; i++) {
        add(t, static_cast<const unsigned char *>(k[i].iov_base), k[i].iov_len,
            static_cast<const unsigned char *>(v[i].iov_base), v[i].iov_len);
    }
}


// Converts an engine limit for the log. Converting a double that does not fit into int64_t is
// undefined, so large values are capped first. The constant rounds to 2 to the power 63 as a
// double, so that value itself is already capped. Writing the test as a negation sends NaN the
// same way. There is no lower bound; both callers pass limits above QV_BODY_LIMIT_FLOOR.
static int64_t
limitToInt64(double v)
{
    if (!(v < 9223372036854775807.0)) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(v);
}


/* The connection phase: the client's and the server's address and port. */
static int
feedConnection(xoi_param_t *rec, Transaction *t)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    char                 host[512], sport[12], cport[12], cip[128];

    getReqVar(api, session, XOI_VAR_SERVER_NAME, host, sizeof(host));
    getReqVar(api, session, XOI_VAR_SERVER_PORT, sport, sizeof(sport));
    getReqVar(api, session, XOI_VAR_REMOTE_PORT, cport, sizeof(cport));
    getReqVar(api, session, XOI_VAR_REMOTE_ADDR, cip, sizeof(cip));

    // The verdict is asked for right after this phase, so a rule on the addresses can stop the
    // request before the URI or any header is fed.
    msc_process_connection(t, cip, atoi(cport), host, atoi(sport));
    if (process_intervention(t, rec) != 200) {
        api->log(session, XOI_LOG_DEBUG,
                 "[Module:%s] UriMapHook msc_process_connection failed.\n", QV_NAME);
        return XOI_ERROR;
    }
    return XOI_OK;
}


/* The URI phase: the unrewritten URI with the query string, the method and
 * the HTTP version. */
static int
feedUri(xoi_param_t *rec, Transaction *t)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    int                  qs_len = 0;
    const char          *qs = api->get_req_query_string(session, &qs_len);
    // With no buffer, the call is used only to learn the length; the text itself is fetched
    // further down, once the buffer exists.
    int                  uriLen = api->get_req_org_uri(session, nullptr, 0);
    char                 httpMethod[10], val[12];
    const char          *http_version = "1.1";
    int                  n;

    if (uriLen < 0) {
        uriLen = 0;
    }
    if (qs == nullptr || qs_len < 0) {
        qs_len = 0;
    }

    /* a host may report lengths up to INT_MAX: no sum is taken in int */
    int   uriMaxLen = uriLen < INT_MAX ? uriLen + 1 : INT_MAX;
    // Room for the URI, a '?', the query string and a final zero. A 5-byte URI with a 3-byte query
    // takes 5 + 1 + 3 + 1 = 10 bytes. The sum is taken in size_t, and the '?' is counted even when
    // there is no query.
    auto  size = static_cast<size_t>(uriLen) + 1 + static_cast<size_t>(qs_len) + 1;
    // The trailing parentheses zero the buffer. That is what ends the string after a query,
    // because strncpy writes no terminator when it copies the full qs_len bytes.
    std::unique_ptr<char[]> owned(new char[size]());
    char *uri = owned.get();

    api->get_req_org_uri(session, uri, uriMaxLen);
    uri[uriLen] = '\0';
    if (qs_len > 0) {
        uri[uriLen] = '?';
        /* strncpy stops at a zero byte inside the query string */
        strncpy(uri + uriLen + 1, qs, static_cast<size_t>(qs_len));
    }

    getReqVar(api, session, XOI_VAR_REQ_METHOD, httpMethod, sizeof(httpMethod));
    getReqVar(api, session, XOI_VAR_SERVER_PROTO, val, sizeof(val), &n);
    // "HTTP/1.1" has 8 characters, passes the test and gives "1.1" from behind the slash. Anything
    // shorter, or without a slash, keeps the default "1.1". The pointer leads into val, so it is
    // good only within this function.
    if (n > 7) {
        const char *slash = strchr(val, '/');
        if (slash != nullptr) {
            http_version = slash + 1;
        }
    }

    api->log(session, XOI_LOG_DEBUG, "[Module:%s] Calling msc_process_uri with %s %s v%s.\n",
             QV_NAME, httpMethod, uri, http_version);
    msc_process_uri(t, uri, httpMethod, http_version);
    return process_intervention(t, rec) == 200 ? XOI_OK : XOI_ERROR;
}


/* The request-headers phase. */
static int
feedRequestHeaders(xoi_param_t *rec, Transaction *t)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    int                  count = api->get_req_headers_count(session);

    if (count >= QV_HEADERS_MAX) {
        api->log(session, XOI_LOG_WARN,
                 "[Module:%s] too many req headers %d, [max defined as %d]\n",
                 QV_NAME, count, QV_HEADERS_MAX);
    }
    feedHeaders(session, api->get_req_headers, msc_add_n_request_header, t);
    msc_process_request_headers(t);
    if (process_intervention(t, rec) != 200) {
        api->log(session, XOI_LOG_DEBUG,
                 "[Module:%s] UriMapHook msc_process_request_headers failed.\n", QV_NAME);
        return XOI_ERROR;
    }
    return XOI_OK;
}


/* Which bodies the engine is to see, from the rule set's settings, and
 * whether the host is to wait for the whole request body. */
static int
decideBodies(xoi_param_t *rec, ModData_t *myData)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    RulesSet            *rules = myData->rules_set;
    // Only an explicit "on" counts. The setting can also be off or never set, and both leave the
    // body out.
    bool reqOn = rules->m_secRequestBodyAccess == RulesSetProperties::TrueConfigBoolean;
    bool respOn = rules->m_secResponseBodyAccess == RulesSetProperties::TrueConfigBoolean;

    // Stored in the session record because reqBody and respBody run later and read their decision
    // from there. Until this point createModData has both flags at 0.
    myData->chkReqBody = reqOn ? 1 : 0;
    myData->chkRespBody = respOn ? 1 : 0;
    api->log(session, XOI_LOG_DEBUG,
             "[Module:%s] RequestBodyAccess: %s ResponseBodyAccess: %s\n",
             QV_NAME, reqOn ? "YES" : "NO", respOn ? "YES" : "NO");

    if (myData->chkReqBody != 1) {
        return XOI_OK;
    }

    double limit = rules->m_requestBodyLimit.m_value;

    if (limit > QV_BODY_LIMIT_FLOOR) {
        int64_t reqbodySize = api->get_req_content_length(session);

        /*
         * A body announced larger than the engine reads is not waited for,
         * but what arrives is still fed: the engine then applies its own
         * limit action (reject, or inspect up to the limit), so padding a
         * body past the limit does not take it out of inspection.
         */
        if (static_cast<double>(reqbodySize) > limit) {
            api->log(session, XOI_LOG_DEBUG,
                     "[Module:%s] RequestBodyAccess limited due to size %ld > %ld, "
                     "not waiting for the full body.",
                     QV_NAME, (long) reqbodySize, (long) limitToInt64(limit));
            return XOI_OK;
        }
    }
    // Reached when the announced length is within the limit, or when the limit is at or below
    // QV_BODY_LIMIT_FLOOR and was not compared. With a limit of 131072, a request announcing
    // 100000 bytes is waited for and one announcing 200000 is not.
    api->set_req_wait_full_body(session);
    return XOI_OK;
}


static int
uriMap(xoi_param_t *rec)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    msc_conf_t          *conf;
    ModData_t           *myData;

    // The record belongs to the configuration and is only borrowed here; the transaction created
    // below is built on its engine and rule set.
    conf = static_cast<msc_conf_t *>(api->get_config(session, MODULE));
    if (conf == nullptr) {
        api->log(session, XOI_LOG_ERROR, "[%s]UriMapHook internal error.\n", QV_NAME);
        return XOI_OK;
    }
    if (conf->enable == 0) {
        api->log(session, XOI_LOG_DEBUG, "[Module:%s] Disabled.\n", QV_NAME);
        return XOI_OK;
    }
    if (isBypassCheck(session)) {
        api->log(session, XOI_LOG_DEBUG, "[Module:%s] bypassed for serving from cache.\n",
                 QV_NAME);
        return XOI_OK;
    }

    // If the session already has a record, its transaction is used again rather than a second one
    // being created. The null hook name keeps sessionData quiet, since having no record is the
    // normal case here.
    myData = sessionData(session, nullptr);
    if (myData == nullptr) {
        myData = createModData(rec, conf);
        if (myData == nullptr) {
            return XOI_OK;
        }
    }

    Transaction *t = myData->modsec_transaction;

    // The order is the engine's phase order, and the || chain stops at the first step that fails.
    // In that case the hooks below are not switched on; the record is still freed, because the
    // HTTP-end hook is enabled from the start.
    if (feedConnection(rec, t) != XOI_OK
        || feedUri(rec, t) != XOI_OK
        || feedRequestHeaders(rec, t) != XOI_OK
        || decideBodies(rec, myData) != XOI_OK)
    {
        return XOI_ERROR;
    }

    /* on whatever the body settings say: the later hooks decide for
     * themselves, and session end must run */
    static const int aEnableHkpt[4] = {
        XOI_HKPT_RCVD_RESP_HEADER, XOI_HKPT_HANDLER_RESTART,
        XOI_HKPT_RCVD_REQ_BODY, XOI_HKPT_RCVD_RESP_BODY
    };
    // The last argument is the number of entries in aEnableHkpt and has to change together with
    // the array.
    api->enable_hook(session, MODULE, 1, aEnableHkpt, 4);
    return XOI_OK;
}


// The host calls this wrapper, not uriMap itself. It turns an exception from the engine or from an
// allocation into XOI_ERROR through hookFailed; the other request hooks are built the same way.
static int
UriMapHook(xoi_param_t *rec)
{
    try {
        return uriMap(rec);
    } catch (...) {
        return hookFailed(rec, "UriMapHook");
    }
}


static int
reqBody(xoi_param_t *rec)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    ModData_t           *myData;

    myData = sessionData(session, "reqBodyHook");
    if (myData == nullptr) {
        return XOI_OK;
    }

    Transaction *t = myData->modsec_transaction;
    void        *pBuf = api->get_req_body_buf(session);
    int64_t      len = api->get_body_buf_size(pBuf);

    api->log(session, XOI_LOG_DEBUG, "[Module:%s] reqBodyHook entry, len: %ld.\n",
             QV_NAME, (long) len);

    // With the flag at 0 the body is not appended, but the final check below still runs.
    if (len > 0 && myData->chkReqBody != 0) {
        int64_t offset = 0;

        for ( ;; ) {
            int         blen = 0;
            const char *pTmpBuf = api->acquire_body_buf_block(pBuf, offset, &blen);

            // Ends the loop when the host has no block to give. An empty block must end it too,
            // since offset would not advance and the same block would be asked for again without
            // end.
            if (pTmpBuf == nullptr || blen <= 0) {
                break;
            }
            msc_append_request_body(t, reinterpret_cast<const unsigned char *>(pTmpBuf),
                                    static_cast<size_t>(blen));
            // Asked after each block, so that a verdict the engine reaches while the body is being
            // appended, such as its limit action, stops the request before the rest is read.
            if (process_intervention(t, rec) != 200) {
                api->log(session, XOI_LOG_DEBUG, "[Module:%s] reqBodyHook failed.\n",
                         QV_NAME);
                return XOI_ERROR;
            }
            offset += blen;
            if (api->is_body_buf_eof(pBuf, offset)) {
                break;
            }
        }
        api->log(session, XOI_LOG_DEBUG, "[Module:%s] reqBodyHook used %ld bytes of %ld\n",
                 QV_NAME, (long) offset, (long) len);

    } else {
        api->log(session, XOI_LOG_DEBUG, "[Module:%s] reqBodyHook bypass reqBody len %ld.\n",
                 QV_NAME, (long) len);
    }

    api->log(session, XOI_LOG_DEBUG, "[Module:%s] reqBodyHook final body check.\n", QV_NAME);
    // Runs with or without a body: the engine evaluates its request-body phase in this call, and
    // rules of that phase may also look at the URI or headers of a request that has none.
    msc_process_request_body(t);
    if (process_intervention(t, rec) != 200) {
        api->log(session, XOI_LOG_DEBUG,
                 "[Module:%s] reqBodyHook failed in final intervention.\n", QV_NAME);
        return XOI_ERROR;
    }
    return XOI_OK;
}


static int
reqBodyHook(xoi_param_t *rec)
{
    try {
        return reqBody(rec);
    } catch (...) {
        return hookFailed(rec, "reqBodyHook");
    }
}


/* A Content-Length value read as strtol(3) reads base 10, but never past
 * the value's own length: the host's text need not be terminated. */
static long
contentLength(const struct iovec *v)
{
    const char *s = static_cast<const char *>(v->iov_base);
    const char *end = s + v->iov_len;
    bool        neg = false;
    long        n = 0;

    // Leading blanks and one sign are accepted, and reading stops at the first character that is
    // not a digit: "12abc" gives 12, while an empty value or "abc" gives 0.
    while (s < end && isspace((unsigned char) *s)) {
        s++;
    }
    if (s < end && (*s == '+' || *s == '-')) {
        neg = *s == '-';
        s++;
    }
    for ( ; s < end && *s >= '0' && *s <= '9'; s++) {
        int d = *s - '0';

        if (neg) {
            // Negative numbers are built downwards from 0, "-42" going 0, -4, -42, because
            // LONG_MIN has no positive counterpart. The test comes before the multiplication, as
            // signed overflow is undefined.
            if (n < (LONG_MIN + d) / 10) {
                return LONG_MIN;
            }
            n = n * 10 - d;
        } else {
            // Tests whether n * 10 + d still fits, without computing it. With a 64-bit long and n
            // at 922337203685477580, a next digit of 7 gives exactly LONG_MAX, while an 8 makes
            // the right-hand side one smaller and the result is capped.
            if (n > (LONG_MAX - d) / 10) {
                return LONG_MAX;
            }
            n = n * 10 + d;
        }
    }
    return n;
}


static int
respHeader(xoi_param_t *rec)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    ModData_t           *myData;

    myData = sessionData(session, "respHeaderHook");
    if (myData == nullptr) {
        return XOI_OK;
    }
    if (isBypassCheck(session)) {
        myData->chkRespBody = 0;
        api->log(session, XOI_LOG_DEBUG,
                 "[Module:%s] bypassed for serving from static file cache.\n", QV_NAME);
        return XOI_OK;
    }

    Transaction *t = myData->modsec_transaction;
    int          count = api->get_resp_headers_count(session);

    if (count >= QV_HEADERS_MAX) {
        api->log(session, XOI_LOG_WARN,
                 "[Module:%s] too many resp headers %d, [max defined as %d]\n",
                 QV_NAME, count, QV_HEADERS_MAX);
    }
    feedHeaders(session, api->get_resp_headers, msc_add_n_response_header, t);

    msc_process_response_headers(t, api->get_status_code(session), "HTTP 1.1");
    if (process_intervention(t, rec) != 200) {
        api->log(session, XOI_LOG_ERROR, "[Module:%s]respHeaderHook failed.\n", QV_NAME);
        return XOI_ERROR;
    }

    /* A response announced larger than the engine would read is not fed. */
    RulesSet *rules = myData->rules_set;
    if (rules->m_secResponseBodyAccess != RulesSetProperties::TrueConfigBoolean) {
        return XOI_OK;
    }
    double limit = rules->m_responseBodyLimit.m_value;
    if (!(limit > QV_BODY_LIMIT_FLOOR)) {
        return XOI_OK;
    }

    struct iovec iov[1] = { { nullptr, 0 } };
    if (api->get_resp_header(session, XOI_RSPHDR_CONTENT_LENGTH, nullptr, 0, iov, 1) != 1
        || iov[0].iov_len == 0 || iov[0].iov_base == nullptr)
    {
        return XOI_OK;
    }

    long len = contentLength(&iov[0]);
    if (static_cast<double>(len) > limit) {
        int disableHkpt = XOI_HKPT_RCVD_RESP_BODY;

        api->enable_hook(session, MODULE, 0, &disableHkpt, 1);
        api->log(session, XOI_LOG_DEBUG,
                 "[Module:%s] ResponseBodyAccess disabled due to size %ld > %ld.",
                 QV_NAME, len, (long) limitToInt64(limit));
    }
    return XOI_OK;
}


static int
respHeaderHook(xoi_param_t *rec)
{
    try {
        return respHeader(rec);
    } catch (...) {
        return hookFailed(rec, "respHeaderHook");
    }
}


static int
respBody(xoi_param_t *rec)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    ModData_t           *myData;

    myData = sessionData(session, "respBodyHook");
    if (myData == nullptr) {
        return XOI_OK;
    }

    Transaction *t = myData->modsec_transaction;
    void        *pRespBodyBuf = api->get_resp_body_buf(session);
    int64_t      offset = 0;

    // The flag is tested first, so without body access the loop is skipped and control goes
    // straight to the final check.
    while (myData->chkRespBody != 0 && !api->is_body_buf_eof(pRespBodyBuf, offset)) {
        int         len = 0;
        const char *pBuf = api->acquire_body_buf_block(pRespBodyBuf, offset, &len);

        if (pBuf == nullptr || len <= 0) {
            break;
        }
        {
            /* the engine keeps its own copy, so the block goes back as soon
             * as the append returns, or throws */
            struct HandBack {
                const xoi_api_t *api;
                void            *buf;
                int64_t          offset;
                // The struct holds a copy of the offset at which the block was acquired. The inner
                // scope ends before offset is advanced, so the block is returned under the same
                // offset it was requested with.
                ~HandBack() { api->release_body_buf_block(buf, offset); }
            } handBack{ api, pRespBodyBuf, offset };

            msc_append_response_body(t, reinterpret_cast<const unsigned char *>(pBuf),
                                     static_cast<size_t>(len));
        }
        offset += len;
    }

    // Evaluates the response-body rules over everything appended above. Unlike reqBody, this hook
    // asks for a verdict only once, after the last block.
    msc_process_response_body(t);
    if (process_intervention(t, rec) != 200) {
        api->log(session, XOI_LOG_ERROR, "[Module:%s]respBodyHook failed.\n", QV_NAME);
        return XOI_ERROR;
    }
    return XOI_OK;
}


static int
respBodyHook(xoi_param_t *rec)
{
    try {
        return respBody(rec);
    } catch (...) {
        return hookFailed(rec, "respBodyHook");
    }
}


// Closes the transaction: final status, logging phase, last verdict, then release. A session
// without a record returns at once, which covers requests that were never inspected. It needs no
// outer wrapper because the engine calls have their own try block.
static int
EndSession(xoi_param_t *rec)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    ModData_t           *myData;

    myData = sessionData(session, nullptr);
    if (myData == nullptr) {
        return XOI_OK;
    }

    try {
        Transaction *t = myData->modsec_transaction;

        // The status goes in before the logging phase, so that the rules and the audit log of that
        // phase work with the code the host ended up with.
        msc_update_status_code(t, api->get_status_code(session));
        msc_process_logging(t);
        // The result is dropped on purpose: the record is freed either way. The call still fetches
        // a pending intervention, logs it and frees its strings.
        process_intervention(t, rec);
    } catch (...) {
        api->log(session, XOI_LOG_ERROR,
                 "[Module:%s] EndSession failed inside the engine.\n", QV_NAME);
    }

    api->log(session, XOI_LOG_DEBUG, "[Module:%s] EndSession, session=%p myData=%p.\n",
             QV_NAME, static_cast<const void *>(session), static_cast<void *>(myData));
    // Outside the try block, so the record goes even if logging failed. myData must not be used
    // after this call, which is why the debug line that prints it comes first.
    api->free_module_data(session, MODULE, XOI_DATA_HTTP, releaseMData);
    return XOI_OK;
}


/* ---- helpers ------------------------------------------------------------ */

/*
 * A new transaction in a new record, stored as the session's module data;
 * the record as the host now holds it, or null when the request cannot be
 * inspected.
 */
static ModData_t *
createModData(xoi_param_t *rec, msc_conf_t *conf)
{
    const xoi_api_t     *api = g_api;
    const xoi_session_t *session = rec->session;
    Transaction         *trans;
    ModData_t           *myData = nullptr;

    // The session is passed as the transaction's log argument and comes back as the first
    // parameter of xo_modSecLogCb. The cast is needed because the engine takes a non-const
    // pointer; the callback turns it back into const.
    trans = msc_new_transaction(conf->modsec, conf->rules_set,
                                const_cast<xoi_session_t *>(session));
    if (trans == nullptr) {
        api->log(session, XOI_LOG_ERROR, "[Module:%s]Error in msc_new_transaction\n", QV_NAME);
    } else if ((myData = new (std::nothrow) ModData_t{ trans, conf->rules_set, 0, 0 })
               == nullptr) {
        // Until the record exists nothing else owns the transaction, so it has to be cleaned up
        // here. This is also why the record is allocated with nothrow: an exception would skip
        // this line.
        msc_transaction_cleanup(trans);
        api->log(session, XOI_LOG_ERROR,
                 "[Module:%s]Error allocating the session data\n", QV_NAME);
    }
    if (myData == nullptr) {
        api->log(session, XOI_LOG_DEBUG,
                 "[Module:%s] Internal error! createModData failed.\n", QV_NAME);
        return nullptr;
    }
    api->set_module_data(session, MODULE, XOI_DATA_HTTP, myData);

    // Reads the record back instead of relying on the store. If it were not kept, the later hooks
    // would not find it and EndSession could not free it.
    if (sessionData(session, nullptr) != myData) {
        /* the host did not keep it: nobody else holds the record now */
        releaseMData(myData);
        api->log(session, XOI_LOG_ERROR,
                 "[Module:%s] UriMapHook module data was not kept by the host, "
                 "request not inspected.\n", QV_NAME);
        return nullptr;
    }
    // From here on the host holds the record; it is freed through releaseMData, not by the caller.
    return myData;
}


/* The session's record, or null; a hook that needs one says so in a
 * warning (EndSession does not: a session never inspected has none). */
static ModData_t *
sessionData(const xoi_session_t *session, const char *hook)
{
    auto *myData = static_cast<ModData_t *>(
        g_api->get_module_data(session, MODULE, XOI_DATA_HTTP));

    if (myData == nullptr && hook != nullptr) {
        g_api->log(session, XOI_LOG_WARN, "[Module:%s] %s get module data is NULL.",
                   QV_NAME, hook);
    }
    return myData;
}


// Tells whether the request's environment variable "modsecurity" is set to "off", in any case. The
// 11 is the length of that name. The host is offered 3 of the 4 bytes, so the last one stays zero.
// An unset variable or a value of another length means no bypass.
static int
isBypassCheck(const xoi_session_t *session)
{
    char var[4] = { 0, 0, 0, 0 };
    int  len = g_api->get_req_env(session, "modsecurity", 11, var, 3);

    if (len != 3) {
        return 0;
    }
    return strncasecmp(var, "off", 3) == 0 ? 1 : 0;
}


// A carriage return or line feed would end the Location header early and let the rest of the URL
// start a header of its own.
static bool
isHeaderSafe(const char *s)
{
    return strpbrk(s, "\r\n") == nullptr;
}


// Fetches the engine's pending verdict and applies it to the response. It returns 200 when there
// is none; otherwise it sets the status, adds a Location header for a redirect, logs the reason
// and returns the rule's status. Callers compare the result with 200 to decide whether the phase
// may go on.
static int
process_intervention(Transaction *t, xoi_param_t *rec)
{
    const xoi_api_t         *api = g_api;
    const xoi_session_t     *session = rec->session;
    ModSecurityIntervention  intervention;
    const char              *msg;
    bool                     hadUrl = false;

    // The engine expects an initialised structure. The null pointers also make the tests and free
    // calls below valid when it sets no URL or no log text.
    intervention.status = 200;
    intervention.pause = 0;
    intervention.url = nullptr;
    intervention.log = nullptr;
    intervention.disruptive = 0;

    if (msc_intervention(t, &intervention) == 0) {
        return 200;
    }

    if (intervention.url != nullptr) {
        int status = intervention.status;

        hadUrl = true;
        api->log(session, XOI_LOG_DEBUG, "[Module:%s]Intervention url triggered: %d %s\n",
                 QV_NAME, status, intervention.url);
        // Location is set only for these redirect codes. With another status the URL is logged and
        // freed but does not reach the client.
        if (status == 301 || status == 302 || status == 303 || status == 307) {
            /* a URL built from request data must not split the response */
            if (isHeaderSafe(intervention.url)) {
                api->set_resp_header(session, XOI_RSPHDR_LOCATION, nullptr, 0,
                                     intervention.url,
                                     static_cast<int>(strlen(intervention.url)), 0);
            } else {
                api->log(session, XOI_LOG_ERROR,
                         "[Module:%s]Intervention url holds CR or LF, no Location set\n",
                         QV_NAME);
            }
        }
        // The strings in the structure are heap memory that passes to the caller, so the URL is
        // freed here, after its last use, and the log text at the end.
        free(intervention.url);
    }

    if (intervention.log != nullptr) {
        msg = intervention.log;
    } else {
        api->log(session, XOI_LOG_DEBUG, "[Module:%s]No log message specified\n", QV_NAME);
        msg = "(no log message was specified)";
    }

    api->log(session, XOI_LOG_INFO, "[Module:%s]Intervention status code triggered: %d\n",
             QV_NAME, intervention.status);
    // The reason is logged only for interventions without a URL; for the others the debug line
    // above has already shown the URL.
    if (!hadUrl) {
        api->log(session, XOI_LOG_INFO, "[Module:%s]Log Message: %s\n", QV_NAME, msg);
    }

    api->set_status_code(session, intervention.status);
    // msg may point into this text, so it can be freed only after the last log call.
    free(intervention.log);
    return intervention.status;
}


/*
 * An exception must not unwind into the host: stop the request instead.
 * Called from a hook's handler, with the exception still in flight: an
 * allocation that failed, the module's own or the engine's, is told apart
 * from a failure of the engine's work.
 */
static int
hookFailed(const xoi_param_t *rec, const char *hook)
{
    bool noMemory = false;

    try {
        throw;
    } catch (const std::bad_alloc &) {
        noMemory = true;
    } catch (...) {
    }
    if (noMemory) {
        g_api->log(rec->session, XOI_LOG_ERROR,
                   "[Module:%s] %s ran out of memory, request stopped.\n", QV_NAME, hook);
    } else {
        g_api->log(rec->session, XOI_LOG_ERROR,
                   "[Module:%s] %s failed inside the engine, request stopped.\n",
                   QV_NAME, hook);
    }
    return XOI_ERROR;
}
