/* A host written in C that loads the module file and makes one of its calls on a thread started
 * after the load, with the nth C allocation of that thread failing: the module's own, and those
 * that the loader and the C library make on its behalf (thread-local storage, say). The call
 * must return a status of its own and succeed when it is made again on that thread; nothing may
 * end the process.
 *
 *   allocation_host MODULE_FILE EXPORT N [CITRIX_LIBRARY ENDPOINT]
 *
 * Before the call the host makes, with nothing failing, the calls that EXPORT needs first:
 * ZEVA_Initialize (then it waits until a pad is listed), a device list, a session on the first
 * pad with its callbacks, delivery to them. It prints one line and exits with 0 when the call
 * went through before an nth allocation (the sweep over n is complete), 1 when the nth failed
 * and the call behaved, 2 when a check failed, 3 when the host could not be set up. With
 * CITRIX_LIBRARY that library is loaded first and told where the client is (ENDPOINT), as the
 * stand-in library of the tests is. */

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "allocation_host.h"
#include "zeva.h"

enum { ran_through = 0, failed_and_behaved = 1, check_failed = 2, setup_failed = 3 };

/* The armed thread's count: other threads read the id alone. */
static _Atomic unsigned long armed_thread; /* 0: none */
static unsigned countdown;
static unsigned went_through;
static int failed_once;

/* The loader calls the replacements before a sanitizer's run-time has set itself up. */
__attribute__((no_sanitize("address", "undefined"))) int host_allocation_fails(void) {
    if (armed_thread == 0 || armed_thread != host_thread_id()) {
        return 0;
    }
    if (--countdown == 0) {
        failed_once = 1;
        armed_thread = 0;
        errno = ENOMEM;
        return 1;
    }
    ++went_through;
    return 0;
}

void host_fail_nth_allocation(unsigned n) {
    went_through = 0;
    failed_once = 0;
    countdown = n;
    armed_thread = host_thread_id();
}

int host_disarm_allocation(unsigned *through) {
    armed_thread = 0;
    *through = went_through;
    return failed_once;
}

struct zeva_api {
    int32_t(ZEVA_CALL *get_version)(int32_t *);
    int32_t(ZEVA_CALL *initialize)(void);
    int32_t(ZEVA_CALL *terminate)(void);
    int32_t(ZEVA_CALL *connect)(void);
    int32_t(ZEVA_CALL *disconnect)(void);
    int32_t(ZEVA_CALL *get_device_list)(char ***, int32_t *);
    int32_t(ZEVA_CALL *free_device_list)(char **);
    int32_t(ZEVA_CALL *set_callback)(zeva_session *, zeva_pen_callback, zeva_button_callback,
                                     zeva_error_callback, uintptr_t);
    int32_t(ZEVA_CALL *create_session)(const char *, zeva_session **);
    int32_t(ZEVA_CALL *free_session)(zeva_session *);
    int32_t(ZEVA_CALL *get_info_int)(zeva_session *, int32_t, int32_t *);
    int32_t(ZEVA_CALL *get_info_rect)(zeva_session *, int32_t, int32_t *);
    int32_t(ZEVA_CALL *get_info_string)(zeva_session *, int32_t, char *, int32_t);
    int32_t(ZEVA_CALL *set_info_int)(zeva_session *, int32_t, int32_t);
    int32_t(ZEVA_CALL *set_info_rect)(zeva_session *, int32_t, const int32_t *);
    int32_t(ZEVA_CALL *open)(zeva_session *);
    int32_t(ZEVA_CALL *close)(zeva_session *);
    int32_t(ZEVA_CALL *set_image)(zeva_session *, const uint8_t *, int32_t);
    int32_t(ZEVA_CALL *clear_image)(zeva_session *);
};

/* What the calls share. The error callback may run on the calling thread while its allocations
 * fail, so it only copies. */
struct host {
    struct zeva_api api;
    zeva_session *session; /* the session the calls after ZEVA_CreateSession use */
    char **block;          /* a device list, and its count */
    int32_t count;
    zeva_session *created; /* what the call under test made */
    int32_t value;
    int32_t rect[4];
    char text[64];
    uint8_t bmp[54 + 240 * 3 * 64];
    int errors_told;
    char error_text[256];
};

static void ZEVA_CALL on_pen(uintptr_t user, uint32_t number, int32_t x, int32_t y, int32_t pen,
                             int32_t reserved) {
    (void)user, (void)number, (void)x, (void)y, (void)pen, (void)reserved;
}
static void ZEVA_CALL on_button(uintptr_t user, int32_t region, int32_t one, int32_t two) {
    (void)user, (void)region, (void)one, (void)two;
}
static void ZEVA_CALL on_error(uintptr_t user, int32_t code, const char *text) {
    struct host *h = (struct host *)user;
    size_t length = 0;
    (void)code;
    while (text != NULL && text[length] != '\0' && length + 1 < sizeof h->error_text) {
        h->error_text[length] = text[length] == '\n' ? ' ' : text[length];
        ++length;
    }
    h->error_text[length] = '\0';
    ++h->errors_told;
}

/* Values that no call writes: an output that still holds one was left untouched. */
static char *untouched_entry;
#define UNTOUCHED_BLOCK (&untouched_entry)
#define UNTOUCHED_SESSION ((zeva_session *)&untouched_entry)

/* A 24-bit BMP of 240 x 64 pixels, white with a black bar, for ZEVA_SetImage. */
static void put_le(uint8_t *at, uint32_t value, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i) {
        at[i] = (uint8_t)(value >> (8 * i));
    }
}
static void make_bmp(uint8_t *bmp) {
    const uint32_t width = 240, height = 64, row = 240 * 3;
    uint32_t x, y;
    memset(bmp, 0, 54);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put_le(bmp + 2, 54 + row * height, 4);
    put_le(bmp + 10, 54, 4);
    put_le(bmp + 14, 40, 4);
    put_le(bmp + 18, width, 4);
    put_le(bmp + 22, height, 4);
    put_le(bmp + 26, 1, 2);
    put_le(bmp + 28, 24, 2);
    put_le(bmp + 34, row * height, 4);
    for (y = 0; y < height; ++y) {
        for (x = 0; x < width; ++x) {
            memset(bmp + 54 + y * row + 3 * x, x < 10 ? 0 : 255, 3);
        }
    }
}

/* The calls, each with what it writes set to an untouched value first. */
static int32_t call_get_version(struct host *h) {
    h->value = -7;
    return h->api.get_version(&h->value);
}
static int32_t call_initialize(struct host *h) {
    return h->api.initialize();
}
static int32_t call_terminate(struct host *h) {
    return h->api.terminate();
}
static int32_t call_connect(struct host *h) {
    return h->api.connect();
}
static int32_t call_disconnect(struct host *h) {
    return h->api.disconnect();
}
static int32_t call_get_device_list(struct host *h) {
    h->block = UNTOUCHED_BLOCK;
    h->count = -7;
    return h->api.get_device_list(&h->block, &h->count);
}
static int32_t call_free_device_list(struct host *h) {
    return h->api.free_device_list(h->block);
}
static int32_t call_set_callback(struct host *h) {
    return h->api.set_callback(h->session, on_pen, on_button, on_error, (uintptr_t)h);
}
static int32_t call_create_session(struct host *h) {
    h->created = UNTOUCHED_SESSION;
    return h->api.create_session(NULL, &h->created);
}
static int32_t call_free_session(struct host *h) {
    return h->api.free_session(h->session);
}
static int32_t call_get_info_int(struct host *h) {
    h->value = -7;
    return h->api.get_info_int(h->session, ZEVA_INFO_HAS_DISPLAY, &h->value);
}
static int32_t call_get_info_rect(struct host *h) {
    memset(h->rect, 0, sizeof h->rect);
    return h->api.get_info_rect(h->session, ZEVA_INFO_SIGNING_AREA, h->rect);
}
static int32_t call_get_info_string(struct host *h) {
    memset(h->text, 0, sizeof h->text);
    return h->api.get_info_string(h->session, ZEVA_INFO_PRODUCT_NAME, h->text,
                                  (int32_t)sizeof h->text);
}
static int32_t call_set_info_int(struct host *h) {
    return h->api.set_info_int(h->session, ZEVA_INFO_HAS_DISPLAY, 1);
}
static int32_t call_set_info_rect(struct host *h) {
    return h->api.set_info_rect(h->session, ZEVA_INFO_SIGNING_AREA, h->rect);
}
static int32_t call_open(struct host *h) {
    return h->api.open(h->session);
}
static int32_t call_close(struct host *h) {
    return h->api.close(h->session);
}
static int32_t call_set_image(struct host *h) {
    return h->api.set_image(h->session, h->bmp, (int32_t)sizeof h->bmp);
}
static int32_t call_clear_image(struct host *h) {
    return h->api.clear_image(h->session);
}

/* What the host does before the call, in this order. */
enum need { needs_nothing, needs_start, needs_list, needs_session, needs_delivery };

struct call_case {
    const char *name;
    enum need need;
    int32_t (*call)(struct host *);
    int32_t success; /* what the call answers when it goes through */
    int32_t failure; /* what it may answer when an allocation fails; success when nothing else */
    int repeatable;  /* whether it can be made again after it went through */
};

static const struct call_case cases[] = {
    {"ZEVA_GetVersion", needs_nothing, call_get_version, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_Initialize", needs_nothing, call_initialize, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_Terminate", needs_start, call_terminate, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_Connect", needs_start, call_connect, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_Disconnect", needs_start, call_disconnect, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_GetDeviceList", needs_start, call_get_device_list, ZEVA_OK, ZEVA_ERROR_DEVICE, 1},
    {"ZEVA_FreeDeviceList", needs_list, call_free_device_list, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_CreateSession", needs_start, call_create_session, ZEVA_OK, ZEVA_ERROR_DEVICE, 1},
    {"ZEVA_SetCallback", needs_session, call_set_callback, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_FreeSession", needs_session, call_free_session, ZEVA_OK, ZEVA_OK, 0},
    {"ZEVA_GetInfoInt", needs_session, call_get_info_int, ZEVA_OK, ZEVA_ERROR_ARGUMENT, 1},
    {"ZEVA_GetInfoRect", needs_session, call_get_info_rect, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_GetInfoString", needs_session, call_get_info_string, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_SetInfoInt", needs_session, call_set_info_int, ZEVA_ERROR_NOT_SUPPORTED,
     ZEVA_ERROR_NOT_SUPPORTED, 1},
    {"ZEVA_SetInfoRect", needs_session, call_set_info_rect, ZEVA_ERROR_NOT_SUPPORTED,
     ZEVA_ERROR_NOT_SUPPORTED, 1},
    {"ZEVA_Open", needs_session, call_open, ZEVA_OK, ZEVA_ERROR_ARGUMENT, 1},
    {"ZEVA_Close", needs_delivery, call_close, ZEVA_OK, ZEVA_OK, 1},
    {"ZEVA_SetImage", needs_session, call_set_image, ZEVA_OK, ZEVA_ERROR_NO_MEMORY, 1},
    {"ZEVA_ClearImage", needs_session, call_clear_image, ZEVA_OK, ZEVA_OK, 1},
};

static int missing(const char *name) {
    fprintf(stderr, "the module does not export %s\n", name);
    return 0;
}

/* Each export as the type its slot has; a function pointer converts to another and back. */
#define BIND(field, name)                                                           \
    if ((api->field = (__typeof__(api->field))host_symbol(module, name)) == NULL) { \
        return missing(name);                                                       \
    }

static int bind_api(void *module, struct zeva_api *api) {
    BIND(get_version, "ZEVA_GetVersion");
    BIND(initialize, "ZEVA_Initialize");
    BIND(terminate, "ZEVA_Terminate");
    BIND(connect, "ZEVA_Connect");
    BIND(disconnect, "ZEVA_Disconnect");
    BIND(get_device_list, "ZEVA_GetDeviceList");
    BIND(free_device_list, "ZEVA_FreeDeviceList");
    BIND(set_callback, "ZEVA_SetCallback");
    BIND(create_session, "ZEVA_CreateSession");
    BIND(free_session, "ZEVA_FreeSession");
    BIND(get_info_int, "ZEVA_GetInfoInt");
    BIND(get_info_rect, "ZEVA_GetInfoRect");
    BIND(get_info_string, "ZEVA_GetInfoString");
    BIND(set_info_int, "ZEVA_SetInfoInt");
    BIND(set_info_rect, "ZEVA_SetInfoRect");
    BIND(open, "ZEVA_Open");
    BIND(close, "ZEVA_Close");
    BIND(set_image, "ZEVA_SetImage");
    BIND(clear_image, "ZEVA_ClearImage");
    return 1;
}

/* How many pads are listed, -1 when listing fails. */
static int32_t pads_listed(struct host *h) {
    char **block = NULL;
    int32_t count = 0;
    if (h->api.get_device_list(&block, &count) != ZEVA_OK) {
        return -1;
    }
    h->api.free_device_list(block);
    return count;
}

/* Waits at most 10 s until a pad is listed. */
static int wait_for_a_pad(struct host *h) {
    int round;
    for (round = 0; round < 1000; ++round) {
        if (pads_listed(h) > 0) {
            return 1;
        }
        host_sleep_ms(10);
    }
    return 0;
}

static int prepare(struct host *h, enum need need) {
    if (need >= needs_start) {
        /* The callbacks serve every session, so that a failed listing or session creation is
         * told too; the module reads no session here. */
        h->api.set_callback((zeva_session *)h, on_pen, on_button, on_error, (uintptr_t)h);
        h->api.initialize();
        if (!wait_for_a_pad(h)) {
            fprintf(stderr, "no pad was listed\n");
            return 0;
        }
    }
    if (need >= needs_list && h->api.get_device_list(&h->block, &h->count) != ZEVA_OK) {
        fprintf(stderr, "no device list\n");
        return 0;
    }
    if (need >= needs_session) {
        if (h->api.create_session(NULL, &h->session) != ZEVA_OK ||
            h->api.set_callback(h->session, on_pen, on_button, on_error, (uintptr_t)h) != ZEVA_OK) {
            fprintf(stderr, "no session on the first pad\n");
            return 0;
        }
    }
    if (need >= needs_delivery && h->api.open(h->session) != ZEVA_OK) {
        fprintf(stderr, "no delivery\n");
        return 0;
    }
    return 1;
}

/* What the call under test did. */
struct run {
    struct host *h;
    const struct call_case *c;
    unsigned n;
    int32_t status;    /* with the nth allocation failing */
    int failed;        /* whether it failed */
    unsigned through;  /* allocations that went through before */
    int errors_before; /* error callback calls before the call */
    int32_t again;     /* the call made again on the same thread, nothing failing */
    int made_again;
    char problem[200]; /* empty when every check held */
};

/* Gives back what a call that went through made, so that it can be made again. */
static void undo(struct run *r, int32_t status) {
    struct host *h = r->h;
    if (status != ZEVA_OK) {
        return;
    }
    if (r->c->call == call_get_device_list) {
        h->api.free_device_list(h->block);
    } else if (r->c->call == call_create_session) {
        h->api.free_session(h->created);
    }
}

/* The checks of a call's outputs; a description of the first that fails, else empty. */
static void check_outputs(struct run *r, int32_t status, int failed) {
    struct host *h = r->h;
    const struct call_case *c = r->c;
    if (r->problem[0] != '\0') {
        return;
    }
    if (status != c->success && !(failed && status == c->failure)) {
        snprintf(r->problem, sizeof r->problem, "status %d", (int)status);
    } else if (status == ZEVA_ERROR_DEVICE && h->errors_told == r->errors_before) {
        snprintf(r->problem, sizeof r->problem, "status -8, but the error callback was not told");
    } else if (c->call == call_get_device_list && status != ZEVA_OK &&
               (h->block != UNTOUCHED_BLOCK || h->count != -7)) {
        snprintf(r->problem, sizeof r->problem, "a failed list wrote its outputs");
    } else if (c->call == call_get_device_list && status == ZEVA_OK && h->count < 1) {
        snprintf(r->problem, sizeof r->problem, "%d pads listed", (int)h->count);
    } else if (c->call == call_create_session &&
               (status == ZEVA_OK) == (h->created == UNTOUCHED_SESSION)) {
        snprintf(r->problem, sizeof r->problem, "the session output does not match status %d",
                 (int)status);
    } else if (c->call == call_get_version && status == ZEVA_OK && h->value != 1) {
        snprintf(r->problem, sizeof r->problem, "version %d", (int)h->value);
    } else if (c->call == call_get_info_int && status == ZEVA_OK && h->value != 1) {
        snprintf(r->problem, sizeof r->problem, "display flag %d", (int)h->value);
    } else if (c->call == call_get_info_string && status == ZEVA_OK && h->text[0] == '\0') {
        snprintf(r->problem, sizeof r->problem, "no product name");
    }
}

static void run_call(void *argument) {
    struct run *r = argument;
    r->errors_before = r->h->errors_told;
    host_fail_nth_allocation(r->n);
    r->status = r->c->call(r->h);
    r->failed = host_disarm_allocation(&r->through);
    check_outputs(r, r->status, r->failed);
    if (!r->failed || !r->c->repeatable) {
        undo(r, r->status);
        return;
    }
    undo(r, r->status);
    r->errors_before = r->h->errors_told;
    r->again = r->c->call(r->h);
    r->made_again = 1;
    check_outputs(r, r->again, 0);
    undo(r, r->again);
    /* The module started: it lists. (A transport whose thread could not start stays off until
     * its monitor connects it.) */
    if (r->problem[0] == '\0' && r->c->call == call_initialize && pads_listed(r->h) < 0) {
        snprintf(r->problem, sizeof r->problem, "the module does not list after its start");
    }
}

int main(int argc, char **argv) {
    static struct host h;
    struct run r;
    const struct call_case *c = NULL;
    size_t i;
    void *module;
    if (argc != 4 && argc != 6) {
        fprintf(stderr, "usage: %s MODULE_FILE EXPORT N [CITRIX_LIBRARY ENDPOINT]\n", argv[0]);
        return setup_failed;
    }
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (strcmp(cases[i].name, argv[2]) == 0) {
            c = &cases[i];
        }
    }
    if (c == NULL || atoi(argv[3]) < 1) {
        fprintf(stderr, "no export %s, or no allocation number %s\n", argv[2], argv[3]);
        return setup_failed;
    }
    if (argc == 6) {
        void *library = host_load_library(argv[4]);
        void (*set_endpoint)(const char *) =
            library != NULL ? (void (*)(const char *))host_symbol(library, "fake_wfapi_set_socket")
                            : NULL;
        if (set_endpoint == NULL) {
            fprintf(stderr, "no client library at %s\n", argv[4]);
            return setup_failed;
        }
        set_endpoint(argv[5]);
    }
    module = host_load_library(argv[1]);
    if (module == NULL || !host_watch_allocations(module) || !bind_api(module, &h.api)) {
        return setup_failed;
    }
    make_bmp(h.bmp);
    if (!prepare(&h, c->need)) {
        return setup_failed;
    }

    memset(&r, 0, sizeof r);
    r.h = &h;
    r.c = c;
    r.n = (unsigned)atoi(argv[3]);
    if (!host_run_on_new_thread(run_call, &r)) {
        fprintf(stderr, "no thread\n");
        return setup_failed;
    }
    if (c->need >= needs_session && c->call != call_free_session) {
        h.api.free_session(h.session);
    }
    if (c->need >= needs_list && c->call != call_free_device_list) {
        h.api.free_device_list(h.block);
    }

    if (!r.failed) {
        printf("%s went through after %u allocations: status %d%s%s\n", c->name, r.through,
               (int)r.status, r.problem[0] != '\0' ? "; " : "", r.problem);
    } else {
        printf("%s with allocation %u failing: status %d", c->name, r.n, (int)r.status);
        if (r.made_again) {
            printf(", made again: %d", (int)r.again);
        }
        if (h.errors_told > 0) {
            printf(", error told: \"%s\"", h.error_text);
        }
        printf("%s%s\n", r.problem[0] != '\0' ? "; " : "", r.problem);
    }
    fflush(stdout);
    if (r.problem[0] != '\0') {
        return check_failed;
    }
    return r.failed ? failed_and_behaved : ran_through;
}
