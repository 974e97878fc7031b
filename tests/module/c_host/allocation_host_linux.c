/* The allocation host on Linux: the module loaded with dlopen, a pthread, and the process's own
 * malloc, calloc and realloc, which every library's allocations and the loader's reach, failing
 * the armed thread's nth allocation. Under a sanitizer they hand on to its allocator, else to the
 * C library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "allocation_host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEXT(name) __interceptor_##name
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NEXT(name) __interceptor_##name
#endif
#endif
#ifndef NEXT
#define NEXT(name) __libc_##name
#endif
void *NEXT(malloc)(size_t size);
void *NEXT(calloc)(size_t count, size_t size);
void *NEXT(realloc)(void *memory, size_t size);

/* Seen by every library (the build hides symbols by default), and called before a sanitizer's
 * run-time has set itself up. */
#define REPLACES __attribute__((visibility("default"), no_sanitize("address", "undefined")))

REPLACES void *malloc(size_t size) {
    return host_allocation_fails() ? NULL : NEXT(malloc)(size);
}
REPLACES void *calloc(size_t count, size_t size) {
    return host_allocation_fails() ? NULL : NEXT(calloc)(count, size);
}
REPLACES void *realloc(void *memory, size_t size) {
    return host_allocation_fails() ? NULL : NEXT(realloc)(memory, size);
}

unsigned long host_thread_id(void) {
    return (unsigned long)pthread_self();
}

void *host_load_library(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
    }
    return library;
}

void (*host_symbol(void *library, const char *name))(void) {
    void (*found)(void);
    void *address = dlsym(library, name);
    /* POSIX lets a data pointer from dlsym be read as a function pointer. */
    memcpy(&found, &address, sizeof found);
    return found;
}

int host_watch_allocations(void *module) {
    (void)module; /* the replacements above serve every library of the process */
    return 1;
}

void host_sleep_ms(unsigned milliseconds) {
    struct timespec wait = {milliseconds / 1000, (long)(milliseconds % 1000) * 1000000L};
    nanosleep(&wait, NULL);
}

struct start {
    void (*body)(void *);
    void *argument;
};

static void *start_body(void *argument) {
    struct start *start = argument;
    start->body(start->argument);
    return NULL;
}

int host_run_on_new_thread(void (*body)(void *), void *argument) {
    struct start start = {body, argument};
    pthread_t thread;
    if (pthread_create(&thread, NULL, start_body, &start) != 0) {
        return 0;
    }
    return pthread_join(thread, NULL) == 0;
}
