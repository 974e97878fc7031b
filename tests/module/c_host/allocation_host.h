/* What the allocation host needs of its system: the module file loaded as a host loads it, a
 * thread started after the load, and the C allocations (malloc, calloc, realloc) made on the
 * module's behalf on one thread failed one at a time. One file per system:
 * allocation_host_linux.c, allocation_host_win32.c. */
#ifndef ALLOCATION_HOST_H
#define ALLOCATION_HOST_H

/* Loads the library file (the module, or one it loads by name, loaded first so that it finds
 * this one); 0 on failure, with the reason on standard error. */
void *host_load_library(const char *path);
/* The library's export of that name; 0 when it has none. */
void (*host_symbol(void *library, const char *name))(void);
/* Readies the failing of the C allocations that the loaded module makes; 0 when it cannot be. */
int host_watch_allocations(void *module);

void host_sleep_ms(unsigned milliseconds);

/* Runs body(argument) on a new thread and waits for its end; 0 when no thread could start. */
int host_run_on_new_thread(void (*body)(void *), void *argument);

/* From now on, the nth C allocation (counting from 1) that the calling thread makes on the
 * module's behalf fails, once. */
void host_fail_nth_allocation(unsigned n);
/* Takes that back; answers whether the allocation failed, and how many went through before. */
int host_disarm_allocation(unsigned *through);
/* For the system's replacements of the allocation functions: whether this allocation is to fail
 * (it is counted). Safe to call before main. */
int host_allocation_fails(void);
/* An id of the calling thread, never 0; it must not allocate. */
unsigned long host_thread_id(void);

#endif
