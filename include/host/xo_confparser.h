/*
 * The host's configuration-line splitter: divides one configuration value
 * into words.  The three functions live in the host process; modules import
 * them by name.  Words stay valid until xo_confparser_d.
 */
#ifndef XO_CONFPARSER_H
#define XO_CONFPARSER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xo_str_s {
    char    *ptr;   /* NUL-terminated */
    size_t   len;
} xo_str_t;

typedef struct xo_objarray_s {
    int    sizemax;
    int    sizenow;
    int    objsize;
    void  *parray;
} xo_objarray_t;

typedef struct xo_confparser_s {
    xo_objarray_t  plist;   /* the words, as xo_str_t */
    xo_str_t       pstr;    /* the splitter's own copy of the line */
} xo_confparser_t;

void           xo_confparser(xo_confparser_t *cp);
xo_objarray_t *xo_confparser_line(xo_confparser_t *cp, const char *start,
                                  const char *end);
void           xo_confparser_d(xo_confparser_t *cp);

static inline int
xo_objarray_getsize(const xo_objarray_t *a)
{
    return a->sizenow;
}

static inline void *
xo_objarray_getobj(const xo_objarray_t *a, int i)
{
    if (i < 0 || i >= a->sizenow) {
        return NULL;
    }
    return (char *) a->parray + (size_t) i * (size_t) a->objsize;
}

static inline const char *
xo_str_cstr(const xo_str_t *s)
{
    return s->ptr;
}

#ifdef __cplusplus
}
#endif

#endif /* XO_CONFPARSER_H */
