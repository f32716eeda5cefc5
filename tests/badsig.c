/* A module record whose signature word is not the host's. */
#include "host/xoi_module.h"

__attribute__((visibility("default"))) xoi_module_t quorvane = {
    (int64_t) 0x584F494D00010001LL, 0, 0, 0, "wrong signature", 0, { 0 }
};
