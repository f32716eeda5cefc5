// The configuration-line splitter that modules import by name: words are
// divided at white space and each is a NUL-terminated copy.
#include <cstdlib>
#include <cstring>

#include "host/xo_confparser.h"

static bool
isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

extern "C" {

void
xo_confparser(xo_confparser_t *cp)
{
    memset(cp, 0, sizeof(*cp));
    cp->plist.objsize = sizeof(xo_str_t);
}

xo_objarray_t *
xo_confparser_line(xo_confparser_t *cp, const char *start, const char *end)
{
    size_t len = start != nullptr && end > start ? static_cast<size_t>(end - start) : 0;

    xo_confparser_d(cp);
    cp->plist.objsize = sizeof(xo_str_t);

    // at most one word for every two bytes, rounded up
    size_t  max = (len + 1) / 2;
    char   *copy = static_cast<char *>(malloc(len + 1));
    auto   *words = static_cast<xo_str_t *>(malloc((max > 0 ? max : 1) * sizeof(xo_str_t)));
    if (copy == nullptr || words == nullptr) {
        free(copy);
        free(words);
        return &cp->plist;   // no words
    }
    if (len > 0) {
        memcpy(copy, start, len);
    }
    copy[len] = '\0';

    int n = 0;
    for (size_t i = 0; i < len; ) {
        while (i < len && isBlank(copy[i])) {
            copy[i++] = '\0';
        }
        if (i == len) {
            break;
        }
        size_t w = i;
        while (i < len && !isBlank(copy[i])) {
            i++;
        }
        words[n].ptr = copy + w;
        words[n].len = i - w;
        n++;
        if (i < len) {
            copy[i++] = '\0';
        }
    }

    cp->pstr.ptr = copy;
    cp->pstr.len = len;
    cp->plist.parray = words;
    cp->plist.sizemax = static_cast<int>(max);
    cp->plist.sizenow = n;
    return &cp->plist;
}

void
xo_confparser_d(xo_confparser_t *cp)
{
    free(cp->pstr.ptr);
    free(cp->plist.parray);
    memset(cp, 0, sizeof(*cp));
}

}  // extern "C"
