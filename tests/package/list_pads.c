/* A host as small as they come, built against zeva.h (the installed one through pkg-config
   --cflags, or the source tree's where only the module is installed) and loading the installed
   module by file name through the loader's default folders. Prints the number of pads; exits 1
   when the module cannot be loaded or listing fails. */
#include <dlfcn.h>
#include <stdio.h>

#include "zeva.h"

int main(void) {
    void *module = dlopen("vantoro_kelvane_tavelio_access_module64.so", RTLD_NOW);
    if (module == NULL) {
        fprintf(stderr, "list_pads: %s\n", dlerror());
        return 1;
    }
    /* ISO C has no cast from an object pointer to a function pointer, which dlsym needs; a union
       reads the one as the other. */
    union {
        void *object;
        int32_t(ZEVA_CALL *initialize)(void);
        int32_t(ZEVA_CALL *list)(char ***, int32_t *);
        int32_t(ZEVA_CALL *free_list)(char **);
    } initialize, list, free_list;
    initialize.object = dlsym(module, "ZEVA_Initialize");
    list.object = dlsym(module, "ZEVA_GetDeviceList");
    free_list.object = dlsym(module, "ZEVA_FreeDeviceList");
    if (initialize.object == NULL || list.object == NULL || free_list.object == NULL) {
        fprintf(stderr, "list_pads: the module lacks an export\n");
        return 1;
    }
    initialize.initialize();
    char **pads = NULL;
    int32_t count = -1;
    if (list.list(&pads, &count) != ZEVA_OK) {
        fprintf(stderr, "list_pads: listing failed\n");
        return 1;
    }
    printf("%d pads\n", (int)count);
    free_list.free_list(pads);
    return 0;
}
