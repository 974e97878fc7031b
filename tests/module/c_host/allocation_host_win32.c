/* The allocation host on Windows: the module DLL loaded with LoadLibraryA, a thread of
 * CreateThread, and the DLL's imports of the C run-time's malloc, calloc and realloc, through
 * which every allocation of the DLL goes (its C and C++ run-times are linked in), pointed at
 * functions that fail the armed thread's nth allocation. */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "allocation_host.h"

/* The three hold the addresses that the import entries had before replace_imports changed them.
   They are null until then, which does no harm: the failing functions are reached only through
   changed entries, and replace fills the pointer before it changes the entry. */
static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);

static void *failing_malloc(size_t size) {
    return host_allocation_fails() ? NULL : next_malloc(size);
}
static void *failing_calloc(size_t count, size_t size) {
    return host_allocation_fails() ? NULL : next_calloc(count, size);
}
/* When it fails, the old block is neither moved nor freed, as C demands of realloc, so the module
   still owns it. */
static void *failing_realloc(void *memory, size_t size) {
    return host_allocation_fails() ? NULL : next_realloc(memory, size);
}

unsigned long host_thread_id(void) {
    /* Windows gives no thread the id 0, so the result never equals the 0 that armed_thread uses
       for none. */
    return (unsigned long)GetCurrentThreadId();
}

/* Import tables spell DLL names in any case, so the name is lowered first: "UCRTBASE.dll" matches
   "ucrtbase.dll". */
static int is_c_runtime(const char *dll) {
    char name[64];
    size_t i;
    /* Stops after 63 characters to leave room for the terminator; a longer name is cut, which
       cannot make it equal to one of the short names below. */
    for (i = 0; dll[i] != '\0' && i + 1 < sizeof name; ++i) {
        name[i] = (char)tolower((unsigned char)dll[i]);
    }
    name[i] = '\0';
    return strcmp(name, "msvcrt.dll") == 0 || strcmp(name, "ucrtbase.dll") == 0 ||
           strncmp(name, "api-ms-win-crt-", 15) == 0;
}

/* An import entry holds a function's address; it is copied as bytes, since ISO C converts no
 * function pointer to an object pointer. */
static void replace(void *entry, const void *with, void *next) {
    DWORD protection = 0;
    /* The old address must be saved before the entry is overwritten, or the failing function would
       hand on to itself. */
    memcpy(next, entry, sizeof(void (*)(void)));
    /* Import entries usually lie in read-only pages once the DLL is loaded; the old protection is
       kept to be put back below. */
    VirtualProtect(entry, sizeof(void (*)(void)), PAGE_READWRITE, &protection);
    memcpy(entry, with, sizeof(void (*)(void)));
    VirtualProtect(entry, sizeof(void (*)(void)), protection, &protection);
}

/* Objects that hold the functions' addresses, so that replace has bytes to copy from. */
static void *(*const malloc_replacement)(size_t) = failing_malloc;
static void *(*const calloc_replacement)(size_t, size_t) = failing_calloc;
static void *(*const realloc_replacement)(void *, size_t) = failing_realloc;

/* Points the module's imports of the three at the failing ones; the count of entries replaced. */
static int replace_imports(HMODULE module) {
    /* An HMODULE is the address where the image is mapped; the offsets in its headers count from
       there. */
    BYTE *base = (BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY *directory =
        &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    const IMAGE_IMPORT_DESCRIPTOR *import;
    int replaced = 0;
    if (directory->Size == 0) {
        return 0;
    }
    for (import = (const IMAGE_IMPORT_DESCRIPTOR *)(base + directory->VirtualAddress);
         import->Name != 0; ++import) {
        const IMAGE_THUNK_DATA *names;
        IMAGE_THUNK_DATA *entries;
        /* The loader has overwritten the FirstThunk table with addresses, so the names can be read
           only from the original table. */
        if (!is_c_runtime((const char *)(base + import->Name)) || import->OriginalFirstThunk == 0) {
            continue;
        }
        names = (const IMAGE_THUNK_DATA *)(base + import->OriginalFirstThunk);
        entries = (IMAGE_THUNK_DATA *)(base + import->FirstThunk);
        /* Both tables run in parallel: the name at one index belongs to the address at the same
           index, and a zero ends the names. */
        for (; names->u1.AddressOfData != 0; ++names, ++entries) {
            const char *name;
            void *entry = &entries->u1.Function;
            /* An import by ordinal carries a number instead of the offset of a name, so there is
               nothing to compare. */
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            name = (const char *)((const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData))
                       ->Name;
            if (strcmp(name, "malloc") == 0) {
                replace(entry, &malloc_replacement, &next_malloc);
                ++replaced;
            } else if (strcmp(name, "calloc") == 0) {
                replace(entry, &calloc_replacement, &next_calloc);
                ++replaced;
            } else if (strcmp(name, "realloc") == 0) {
                replace(entry, &realloc_replacement, &next_realloc);
                ++replaced;
            }
        }
    }
    return replaced;
}

void *host_load_library(const char *path) {
    HMODULE library = LoadLibraryA(path);
    if (library == NULL) {
        fprintf(stderr, "LoadLibraryA(%s) failed: %lu\n", path, (unsigned long)GetLastError());
    }
    return library;
}

void (*host_symbol(void *library, const char *name))(void) {
    return (void (*)(void))GetProcAddress((HMODULE)library, name);
}

int host_watch_allocations(void *module) {
    /* One entry for each function is expected; a module without realloc, say, gives 2 and is
       refused. */
    if (replace_imports((HMODULE)module) != 3) {
        fprintf(stderr, "the module does not import malloc, calloc and realloc\n");
        return 0;
    }
    return 1;
}

void host_sleep_ms(unsigned milliseconds) {
    Sleep(milliseconds);
}

struct start {
    void (*body)(void *);
    void *argument;
};

static DWORD WINAPI start_body(void *argument) {
    struct start *start = argument;
    start->body(start->argument);
    return 0;
}

int host_run_on_new_thread(void (*body)(void *), void *argument) {
    struct start start;
    HANDLE thread;
    start.body = body;
    start.argument = argument;
    thread = CreateThread(NULL, 0, start_body, &start, 0, NULL);
    if (thread == NULL) {
        return 0;
    }
    /* The new thread reads start from this stack frame, so the function must not return before
       that thread ends; the caller can then read what body wrote. */
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return 1;
}
