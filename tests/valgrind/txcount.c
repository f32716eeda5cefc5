/*
 * Preloaded into xoi-host by run-memcheck: counts the engine transactions
 * that are created (msc_new_transaction, msc_new_transaction_with_id) and
 * released (msc_transaction_cleanup), and at exit appends
 * "PID created released" to the file named by QV_TXCOUNT_FILE.
 *
 * The module is loaded with dlopen and reaches the engine through its own
 * dependency, so the real functions are looked up in libmodsecurity itself.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static long created, released;

static void *
engine(const char *name)
{
    void *lib = dlopen("libmodsecurity.so.3", RTLD_NOW | RTLD_NOLOAD);
    void *f = lib != NULL ? dlsym(lib, name) : NULL;

    if (f == NULL) {
        fprintf(stderr, "txcount: %s not found in libmodsecurity\n", name);
        abort();
    }
    return f;
}

void *
msc_new_transaction(void *ms, void *rules, void *logCbData)
{
    static void *(*real)(void *, void *, void *);
    void *t;

    if (real == NULL) {
        *(void **) &real = engine("msc_new_transaction");
    }
    t = real(ms, rules, logCbData);
    if (t != NULL) {
        __atomic_add_fetch(&created, 1, __ATOMIC_RELAXED);
    }
    return t;
}

void *
msc_new_transaction_with_id(void *ms, void *rules, char *id, void *logCbData)
{
    static void *(*real)(void *, void *, char *, void *);
    void *t;

    if (real == NULL) {
        *(void **) &real = engine("msc_new_transaction_with_id");
    }
    t = real(ms, rules, id, logCbData);
    if (t != NULL) {
        __atomic_add_fetch(&created, 1, __ATOMIC_RELAXED);
    }
    return t;
}

void
msc_transaction_cleanup(void *t)
{
    static void (*real)(void *);

    if (real == NULL) {
        *(void **) &real = engine("msc_transaction_cleanup");
    }
    if (t != NULL) {
        __atomic_add_fetch(&released, 1, __ATOMIC_RELAXED);
    }
    real(t);
}

__attribute__((destructor)) static void
report(void)
{
    const char *path = getenv("QV_TXCOUNT_FILE");
    FILE *f;

    if (path == NULL || (f = fopen(path, "a")) == NULL) {
        return;
    }
    fprintf(f, "%ld %ld %ld\n", (long) getpid(),
            __atomic_load_n(&created, __ATOMIC_RELAXED),
            __atomic_load_n(&released, __ATOMIC_RELAXED));
    fclose(f);
}
