/* The controller's I/O library: connections, a DO module's outputs and safe value, and its
 * watchdog with the watchdog-timeout interrupt. vlxsdk(3) and a page for each call say the
 * same at length.
 *
 * A module is named by its slot, 0 to 7; bit N of an output value is channel N, and bits above
 * the module's channels are dropped. Every result is 0 on failure (a slot outside 0 to 7 or
 * without a module, a channel count other than the module's, a handle that is not open, a
 * setting other than 0 or 1); on success uart_Open's is the handle, vlx_GetModuleWDTStatus's the
 * status word (which may be 0 too), and every other 1. A call that fails changes nothing, and a
 * read that fails stores nothing through its pointer. No call sets errno. */
#ifndef VLXSDK_H
#define VLXSDK_H

#include <stdint.h>

#if defined(VLXSDK_BUILDING)
#define VLXSDK_API __attribute__((visibility("default")))
#else
#define VLXSDK_API
#endif

/* The bits of the watchdog status word that vlx_GetModuleWDTStatus returns. TIMEOUT is latched
 * until the next arming, and kept when the watchdog is turned off. */
#define VLX_WDT_STATUS_ENABLED 0x1u      /* the watchdog is on: running or expired */
#define VLX_WDT_STATUS_TIMEOUT 0x2u      /* it ran out since it was last armed */
#define VLX_WDT_STATUS_INT_ENABLED 0x4u  /* the slot's timeout interrupt is on */
#define VLX_WDT_STATUS_SAFE_OUTPUTS 0x8u /* the outputs are held at the safe value (expired) */

#ifdef __cplusplus
extern "C" {
#endif

/* The watchdog-timeout callback. It is called on a thread of the library's own, once for each
 * interrupt raised, never before the deadline, with no lock of the library held; the callbacks
 * of every slot are called one after another on that thread, so one that blocks holds up the
 * others. It may call every operation of the library (vlx_GetModuleWDTStatus with hPort 0;
 * vlx_UnregisterSlotInterrupt, which then returns at once). Its result is not used. It takes no
 * argument and is not told its slot: a program with two slots registers a function for each,
 * or looks at vlx_GetModuleWDTStatus(0, slot) & VLX_WDT_STATUS_TIMEOUT for each of its slots. */
typedef int32_t (*VLX_WDT_CALLBACK)(void);

/* connection "" opens the controller's local backplane: a fresh nonzero handle, never one
 * still open; any other text, or a null pointer, fails with 0. */
VLXSDK_API int32_t uart_Open(const char* connection);
/* Ends the handle (even when it reports 0); 0 for a handle that is not open. Modules keep their
 * state: a watchdog left armed still runs out. */
VLXSDK_API int32_t uart_Close(int32_t hPort);

/* The module's outputs; channels is its channel count. Writing fails while its watchdog has run
 * out (the outputs are held at the safe value) until armed again or turned off. */
VLXSDK_API int32_t vlx_WriteDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t value);
VLXSDK_API int32_t vlx_ReadDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t* value);
/* The outputs the module takes when its watchdog runs out; written in any state, it reaches the
 * outputs only at an expiry. 0 at power-on. */
VLXSDK_API int32_t vlx_WriteModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                              uint32_t safeValue);
VLXSDK_API int32_t vlx_ReadModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                             uint32_t* safeValue);

/* enable 1 arms the watchdog with the timeout in seconds (1 or more; armed again, a new
 * countdown starts and the latched timeout bit clears); 0 turns it off (the timeout is not
 * looked at), which frees an expired module's outputs. mode is reserved and must be 0. */
VLXSDK_API int32_t vlx_SetModuleWDTConfig(int32_t hPort, int32_t slot, int32_t enable,
                                          int32_t timeout, int32_t mode);
/* The deadline becomes the timeout from now; fails when the watchdog is off or has run out. */
VLXSDK_API int32_t vlx_RefreshModuleWDT(int32_t hPort, int32_t slot);
/* The status word, VLX_WDT_STATUS_* bits; 0 also when the call fails. Needs no connection: hPort
 * may be 0, as callbacks call it. */
VLXSDK_API uint32_t vlx_GetModuleWDTStatus(int32_t hPort, int32_t slot);

/* The slot's callback in this process (a second registration replaces the first); interrupts
 * raised before it was registered call nothing. Needs a module in the slot. */
VLXSDK_API int32_t vlx_InitModuleWDTInterrupt(int32_t slot, VLX_WDT_CALLBACK callback);
/* enable 1 turns the slot's timeout interrupt on, 0 off: a setting of the module, seen by every
 * process. */
VLXSDK_API int32_t vlx_SetModuleWDTInterruptStatus(int32_t slot, int32_t enable);
/* Drops the slot's callback: once it returns, no call of it begins and none is under way, unless
 * called from a callback, where it returns at once. 1 also when none was registered. */
VLXSDK_API int32_t vlx_UnregisterSlotInterrupt(uint8_t slot);

#ifdef __cplusplus
}
#endif

#endif
