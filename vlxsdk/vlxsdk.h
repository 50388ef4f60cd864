/* The controller's I/O library: connections, a DO module's outputs and safe value, and its
 * watchdog with the watchdog-timeout interrupt. Every tested result is 0 on failure. */
#ifndef VLXSDK_H
#define VLXSDK_H

#include <stdint.h>

#if defined(VLXSDK_BUILDING)
#define VLXSDK_API __attribute__((visibility("default")))
#else
#define VLXSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called on a thread of the library's own when a module's watchdog runs out. */
typedef int32_t (*VLX_WDT_CALLBACK)(void);

/* A connection; 0 is no connection. */
VLXSDK_API int32_t uart_Open(const char* connection);
VLXSDK_API int32_t uart_Close(int32_t hPort);

VLXSDK_API int32_t vlx_WriteDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t value);
VLXSDK_API int32_t vlx_ReadDO(int32_t hPort, int32_t slot, int32_t channels, uint32_t* value);
VLXSDK_API int32_t vlx_WriteModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                              uint32_t safeValue);
VLXSDK_API int32_t vlx_ReadModuleSafeValueDO(int32_t hPort, int32_t slot, int32_t channels,
                                             uint32_t* safeValue);

/* enable: 1 arms the watchdog with the timeout, 0 turns it off. */
VLXSDK_API int32_t vlx_SetModuleWDTConfig(int32_t hPort, int32_t slot, int32_t enable,
                                          int32_t timeout, int32_t mode);
VLXSDK_API int32_t vlx_RefreshModuleWDT(int32_t hPort, int32_t slot);
/* Needs no connection: hPort may be 0. */
VLXSDK_API uint32_t vlx_GetModuleWDTStatus(int32_t hPort, int32_t slot);

VLXSDK_API int32_t vlx_InitModuleWDTInterrupt(int32_t slot, VLX_WDT_CALLBACK callback);
VLXSDK_API int32_t vlx_SetModuleWDTInterruptStatus(int32_t slot, int32_t enable);
VLXSDK_API int32_t vlx_UnregisterSlotInterrupt(uint8_t slot);

#ifdef __cplusplus
}
#endif

#endif
