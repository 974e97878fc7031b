/* The public header as a C host sees it: it must compile as strict C99. */
#include "zeva.h"

static void ZEVA_CALL on_pen(uintptr_t user_value, uint32_t event_number, int32_t x, int32_t y,
                             int32_t pen_state, int32_t reserved) {
    (void)user_value, (void)event_number, (void)x, (void)y, (void)pen_state, (void)reserved;
}

int zeva_c_host_check(void);
int zeva_c_host_check(void) {
    zeva_session *session = 0;
    int32_t version = 0;
    zeva_pen_callback pen = on_pen;
    (void)session;
    (void)pen;
    return ZEVA_GetVersion(&version) == ZEVA_OK ? 0 : 1;
}
