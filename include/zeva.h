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
/* The module's own definitions let nothing thrown through; hosts see plain C declarations. */
#if defined(__cplusplus) && defined(ZEVA_BUILDING_MODULE)
#define ZEVA_NOEXCEPT noexcept
#else
#define ZEVA_NOEXCEPT
#endif

/* Status codes. */
#define ZEVA_OK 0                     /* success */
#define ZEVA_ERROR_ARGUMENT (-1)      /* missing argument or session, no such pad, unknown code */
#define ZEVA_ERROR_NOT_SUPPORTED (-5) /* the operation is not supported (by this pad) */
#define ZEVA_ERROR_DEVICE (-8)        /* listing or opening failed; the error callback was told */
#define ZEVA_ERROR_NO_MEMORY (-24)    /* no memory for the picture */

/* The code the error callback receives with the failure's text. */
#define ZEVA_ERROR_MESSAGE 100

/* Information codes of ZEVA_GetInfoInt. */
#define ZEVA_INFO_DEVICE_KIND 1    /* 1003 */
#define ZEVA_INFO_FLAG_4 4         /* 1 */
#define ZEVA_INFO_VALUE_5 5        /* 13107 */
#define ZEVA_INFO_VALUE_6 6        /* 120 */
#define ZEVA_INFO_FLAG_8 8         /* 1 */
#define ZEVA_INFO_HAS_DISPLAY 20   /* 1 when the pad has a display, else 0; asked afresh */
#define ZEVA_INFO_DISPLAY_BYTE5 22 /* byte 5 of the pad's display information */
#define ZEVA_INFO_VALUE_24 24      /* 0 */
#define ZEVA_INFO_COLOR_MASK 25    /* 0xFFFFFF */
#define ZEVA_INFO_FLAG_26 26       /* 1 */
#define ZEVA_INFO_VALUE_27 27      /* 255 */

/* Information codes of ZEVA_GetInfoRect: smallest x, largest x, smallest y, largest y. */
#define ZEVA_INFO_SIGNING_AREA 7     /* the signing area, in the units of pen events */
#define ZEVA_INFO_DISPLAY_AREA 21    /* 0, display width, 0, display height */
#define ZEVA_INFO_DISPLAY_AREA_28 28 /* the same as ZEVA_INFO_DISPLAY_AREA */

/* Information codes of ZEVA_GetInfoString. */
#define ZEVA_INFO_PRODUCT_NAME 2   /* the pad's product string */
#define ZEVA_INFO_MANUFACTURER 3   /* the pad's manufacturer string */
#define ZEVA_INFO_IMAGE_FORMATS 23 /* "bmp", the image files ZEVA_SetImage takes */
#define ZEVA_INFO_STRING_40 40     /* not supported: ZEVA_ERROR_NOT_SUPPORTED */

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
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetVersion(int32_t *version) ZEVA_NOEXCEPT;

/* Starts the transports on the first call; later calls do nothing. Always ZEVA_OK. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Initialize(void) ZEVA_NOEXCEPT;

/* Do nothing and return ZEVA_OK: the transports run until the process ends. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Terminate(void) ZEVA_NOEXCEPT;
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Connect(void) ZEVA_NOEXCEPT;
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Disconnect(void) ZEVA_NOEXCEPT;

/* Lists the reachable pads: *list receives 2 x *count texts, for pad i the description
 * "Manufacturer = ...\nName = ...\nModel = ...\nIndex = i+1\n" then its device path. Give the block
 * back with ZEVA_FreeDeviceList. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetDeviceList(char ***list, int32_t *count) ZEVA_NOEXCEPT;

/* Releases a block from ZEVA_GetDeviceList; unknown or already freed blocks are ignored. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_FreeDeviceList(char **list) ZEVA_NOEXCEPT;

/* Registers the callbacks and the value passed back as their first argument. Module-wide: the
 * latest registration replaces all four for every session. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_SetCallback(zeva_session *session, zeva_pen_callback pen,
                                               zeva_button_callback button,
                                               zeva_error_callback error,
                                               uintptr_t user_value) ZEVA_NOEXCEPT;

/* Opens a session on the pad with the given path (from ZEVA_GetDeviceList; compared byte for
 * byte), or on the first pad when path is NULL, and writes its handle to *session. No event flows
 * until ZEVA_Open. ZEVA_ERROR_ARGUMENT when no pad matches, ZEVA_ERROR_DEVICE when listing or
 * opening fails (the error callback is told). */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_CreateSession(const char *path,
                                                 zeva_session **session) ZEVA_NOEXCEPT;

/* Ends the session: puts the pad's regions back, tells the pad, stops event delivery and releases
 * the handle. May be called from inside a callback of the session. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_FreeSession(zeva_session *session) ZEVA_NOEXCEPT;

/* Writes the integer of an information code (ZEVA_INFO_ codes of ZEVA_GetInfoInt) to *value;
 * ZEVA_ERROR_ARGUMENT for an unknown code or a missing value, nothing written. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetInfoInt(zeva_session *session, int32_t code,
                                              int32_t *value) ZEVA_NOEXCEPT;

/* Writes the rectangle of an information code to rect[0..3]: smallest x, largest x, smallest y,
 * largest y. ZEVA_ERROR_ARGUMENT for an unknown code or a missing rect, nothing written. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetInfoRect(zeva_session *session, int32_t code,
                                               int32_t *rect) ZEVA_NOEXCEPT;

/* Copies the text of an information code and its terminating NUL into buffer. ZEVA_ERROR_ARGUMENT
 * for an unknown code, a missing buffer or a text that does not fit in size bytes (nothing
 * written); ZEVA_ERROR_NOT_SUPPORTED for ZEVA_INFO_STRING_40. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_GetInfoString(zeva_session *session, int32_t code, char *buffer,
                                                 int32_t size) ZEVA_NOEXCEPT;

/* Not supported: always ZEVA_ERROR_NOT_SUPPORTED, nothing read or changed. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_SetInfoInt(zeva_session *session, int32_t code,
                                              int32_t value) ZEVA_NOEXCEPT;
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_SetInfoRect(zeva_session *session, int32_t code,
                                               const int32_t *rect) ZEVA_NOEXCEPT;

/* Starts delivering the session's pen and button events to the callbacks. Each call adds one
 * more delivery: after two ZEVA_Open every event arrives twice. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Open(zeva_session *session) ZEVA_NOEXCEPT;

/* Takes back one ZEVA_Open; events stop when every ZEVA_Open has been taken back. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_Close(zeva_session *session) ZEVA_NOEXCEPT;

/* Shows a picture on the pad's display: the bytes of an image file (BMP), reduced to one bit a
 * pixel (dark where (red + green + blue) / 3 is below 128). The pad's button regions are redrawn
 * first. ZEVA_ERROR_NOT_SUPPORTED when the pad has no display, ZEVA_ERROR_NO_MEMORY for a negative
 * length or a copy that cannot be had. Bytes that are no image send an empty picture; a picture of
 * more than 16312 pixels is not sent. Otherwise ZEVA_OK, whether or not the pad took it. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_SetImage(zeva_session *session, const uint8_t *bytes,
                                            int32_t length) ZEVA_NOEXCEPT;

/* Clears the pad's display. ZEVA_OK whether or not the pad could be cleared. */
ZEVA_EXPORT int32_t ZEVA_CALL ZEVA_ClearImage(zeva_session *session) ZEVA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ZEVA_H */
