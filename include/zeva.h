/*
 * zeva.h - the host interface of the signature-pad access module.
 *
 * A host loads the module file (vantoro_kelvane_tavelio_access_module64), calls ZEVA_Initialize
 * once, lists the pads, opens a session on one and receives pen and button events through the
 * callbacks it registers. Usable from C and C++.
 *
 * Every function returns a status code (ZEVA_OK or one of the ZEVA_ERROR_ values below).
 */
#ifndef ZEVA_H
#define ZEVA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZEVA_CALL __cdecl
#ifdef ZEVA_BUILDING_MODULE
#define ZEVA_EXPORT __declspec(dllexport)
#else
#define ZEVA_EXPORT __declspec(dllimport)
#endif
#else
#define ZEVA_CALL
#define ZEVA_EXPORT __attribute__((visibility("default")))
#endif

/* Status codes. */
#define ZEVA_OK 0                     /* success */
#define ZEVA_ERROR_ARGUMENT (-1)      /* missing argument or session, no such pad, unknown code */
#define ZEVA_ERROR_NOT_SUPPORTED (-5) /* the operation is not supported (by this pad) */
#define ZEVA_ERROR_DEVICE (-8)        /* listing or opening failed; the error callback was told */
#define ZEVA_ERROR_NO_MEMORY (-24)    /* no memory for the picture */

/* The code the error callback receives with the failure's text. */
#define ZEVA_ERROR_MESSAGE 100

/* An open pad. Opaque; valid from ZEVA_CreateSession until ZEVA_FreeSession. */
typedef struct zeva_session zeva_session;

/* Pen event: event number (one more on every call, module-wide), x and y (0 to 65535), pen state
 * (1 down, 0 up), 0. Called on the session's read thread. */
typedef void(ZEVA_CALL *zeva_pen_callback)(uintptr_t user_value, uint32_t event_number, int32_t x,
                                           int32_t y, int32_t pen_state, int32_t reserved);

/* The pen left the pad inside a button region: region number (1 to 255), then 1 and 2. Called on
 * the session's read thread. */
typedef void(ZEVA_CALL *zeva_button_callback)(uintptr_t user_value, int32_t region, int32_t one,
                                              int32_t two);

/* A listing or a session creation failed: ZEVA_ERROR_MESSAGE and the failure's text, valid only
 * during the call. Called on the host's thread, and only when user_value is not 0. */
typedef void(ZEVA_CALL *zeva_error_callback)(uintptr_t user_value, int32_t code, const char *text);

/* Writes the module's interface version (1). */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetVersion(int32_t *version);

/* Starts the transports on the first call; later calls do nothing. Always ZEVA_OK. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Initialize(void);

/* Do nothing and return ZEVA_OK: the transports run until the process ends. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Terminate(void);
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Connect(void);
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Disconnect(void);

/* Lists the reachable pads: *list receives 2 x *count texts, for pad i the description
 * "Manufacturer = ...\nName = ...\nModel = ...\nIndex = i+1\n" then its device path. Give the block
 * back with ZEVA_FreeDeviceList. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetDeviceList(char ***list, int32_t *count);

/* Releases a block from ZEVA_GetDeviceList; unknown or already freed blocks are ignored. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_FreeDeviceList(char **list);

/* Registers the callbacks and the value passed back as their first argument. Module-wide: the
 * latest registration replaces all four for every session. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_SetCallback(zeva_session *session, zeva_pen_callback pen,
                                               zeva_button_callback button,
                                               zeva_error_callback error, uintptr_t user_value);

#ifdef __cplusplus
}
#endif

#endif /* ZEVA_H */
