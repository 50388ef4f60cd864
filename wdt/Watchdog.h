#pragma once
// The watchdog's refresh cycle and its timeout interrupt.

#include <cstdint>

#include "framework/WinTypes.h"

// The dialog's only window timer: it drives the refresh cycle.
constexpr UINT_PTR REFRESH_TIMER_ID = 1;

// The indicator's phase: 1 when the last tick showed "Refresh!!". The refresh tick alone
// reads and writes it, on the dialog's thread.
extern std::int32_t g_bRefreshShown;

// Called by the I/O library, on a thread of its own, when a module's watchdog runs out.
std::int32_t WdtTimeoutCallback();
