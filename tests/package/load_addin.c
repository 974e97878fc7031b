/* Loads the installed FreeRDP add-in as FreeRDP does (dlopen by path, every symbol bound at once)
   and finds its entry point: exits 0 when it loads, 1 with the loader's reason when not. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: load_addin PATH\n");
        return 2;
    }
    void *addin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (addin == NULL) {
        fprintf(stderr, "load_addin: %s\n", dlerror());
        return 1;
    }
    if (dlsym(addin, "VirtualChannelEntryEx") == NULL) {
        fprintf(stderr, "load_addin: %s has no VirtualChannelEntryEx\n", argv[1]);
        return 1;
    }
    printf("loaded %s\n", argv[1]);
    return 0;
}
