/*
 * quorvane's own records: one per configuration level, one per inspected
 * session.  Private to the module; its tests include this header too, so
 * they read the records as the module lays them out.
 */
#pragma once

#include <cstdint>

#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

/* One per configuration level; built by ParseConfig, read-only afterwards. */
struct msc_conf_t {
    modsecurity::ModSecurity  *modsec = nullptr;     /* owned at server level only */
    modsecurity::RulesSet     *rules_set = nullptr;  /* owned */
    int                        enable = 0;
    int                        level = 0;
};

/* One per inspected session, held by the host as module data. */
struct ModData_t {
    modsecurity::Transaction  *modsec_transaction;   /* owned */
    modsecurity::RulesSet     *rules_set;            /* the level's; not owned */
    int8_t                     chkReqBody;
    int8_t                     chkRespBody;
};
