/* The simulated I/O library's own control interface, for tests and tools: the backplane's
 * configuration, fault injection, a manual clock, a journal of calls and the modules' state.
 * Nothing here is part of the controller's library; a program that uses only vlxsdk.h cannot
 * tell the simulation from hardware. */
#ifndef VLXSIM_H
#define VLXSIM_H

#include <stdint.h>

#include "vlxsdk/vlxsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VLXSIM_SLOTS = 8,         /* local slots 0 to 7 */
    VLXSIM_MAX_CHANNELS = 32, /* the most channels a DO module has */
    VLXSIM_ALL_SLOTS = -1, /* for vlxsim_FailNext and vlxsim_Heal: every slot and the connections */
    VLXSIM_MAX_ARGS = 5,   /* the most arguments an operation takes */
    VLXSIM_EVERY_CALL = -1,           /* for vlxsim_DelayNext: every call until healed */
    VLXSIM_LONGEST_DELAY_MS = 3600000 /* the most milliseconds vlxsim_DelayNext takes */
};

/* The twelve operations, for the journal and for faults. */
typedef enum vlxsim_Op {
    VLXSIM_OP_UART_OPEN,
    VLXSIM_OP_UART_CLOSE,
    VLXSIM_OP_WRITE_DO,
    VLXSIM_OP_READ_DO,
    VLXSIM_OP_WRITE_SAFE_VALUE,
    VLXSIM_OP_READ_SAFE_VALUE,
    VLXSIM_OP_SET_WDT_CONFIG,
    VLXSIM_OP_REFRESH_WDT,
    VLXSIM_OP_GET_WDT_STATUS,
    VLXSIM_OP_INIT_WDT_INTERRUPT,
    VLXSIM_OP_SET_WDT_INTERRUPT_STATUS,
    VLXSIM_OP_UNREGISTER_SLOT_INTERRUPT,
    VLXSIM_OP_COUNT
} vlxsim_Op;

/* The watchdog status word that vlx_GetModuleWDTStatus returns: the bits of vlxsdk.h's
 * VLX_WDT_STATUS_*, by the names the control interface has always had. */
enum {
    VLXSIM_STATUS_ENABLED = 0x1,     /* the watchdog is on: running or expired */
    VLXSIM_STATUS_TIMEOUT = 0x2,     /* it ran out since it was last armed (latched) */
    VLXSIM_STATUS_INT_ENABLED = 0x4, /* the timeout interrupt is on */
    VLXSIM_STATUS_SAFE_OUTPUTS = 0x8 /* the outputs are held at the safe value */
};

typedef enum vlxsim_WdtState {
    VLXSIM_WDT_OFF,
    VLXSIM_WDT_RUNNING,
    VLXSIM_WDT_EXPIRED
} vlxsim_WdtState;

typedef struct vlxsim_ModuleState {
    int32_t present;
    int32_t channels;
    uint32_t outputs;
    uint32_t safeValue;
    int32_t wdtState;       /* vlxsim_WdtState */
    int32_t timeoutSeconds; /* of the last arming */
    int64_t timeLeftMs;     /* running: until the deadline; otherwise 0 */
    int64_t deadlineNs;     /* running: the deadline on the system's monotonic clock (or the
                               manual one); otherwise 0 */
    int64_t leastMarginMs;  /* the least time left seen at a refresh since arming; -1: none */
    uint32_t status;        /* as vlx_GetModuleWDTStatus */
    int32_t interruptEnabled;
    int32_t callbackRegistered; /* in this process */
    int32_t failing;            /* every call on the slot fails */
    uint64_t interrupts;        /* timeout interrupts raised since the backplane was made */
    uint64_t refreshes;         /* refreshes that kept the watchdog running, likewise */
    int32_t damaged;            /* the slot's record in the backplane file is damaged: no call
                                   uses it until vlxsim_Reset or vlxsim_Configure */
    uint64_t expiries;          /* times the watchdog ran out, with its interrupt on or not */
} vlxsim_ModuleState;

typedef struct vlxsim_Call {
    int32_t op; /* vlxsim_Op */
    int32_t argCount;
    int64_t args[VLXSIM_MAX_ARGS]; /* in order; uart_Open: the text's length (-1 for null); a
                        pointer: 1 when given, 0 when null; a callback: its address */
    int64_t result;
    int32_t wroteValue; /* a read stored a value through its pointer */
    uint32_t value;     /* that value */
} vlxsim_Call;

/* Switches this process to a fresh backplane of its own (and its operations to the local
 * backplane, if they drove a Modbus device), shared with no other process, with
 * the modules given as for VLXSIM_MODULES (null: eight modules of 32 channels). The journal is
 * on and the clock is the system's. 1 on success. */
VLXSDK_API int vlxsim_UsePrivateBackplane(const char* modules);

/* Which slots hold a module, and with how many channels: "0:32,1:16,5" (a slot alone has 32);
 * "" for none; "default" for eight of 32. Modules whose slot or channels change start afresh;
 * the others keep their state. A text that cannot be read changes nothing: 0, and one line on
 * standard error. */
VLXSDK_API int vlxsim_Configure(const char* modules);
/* Whether vlxsim_Configure would read the text, touching no backplane: 1 when it would; 0 when
 * not, with why (as vlxsim_Configure says it, without its prefix) in reason, cut to size bytes
 * with its zero; reason may be null. */
VLXSDK_API int vlxsim_CheckModules(const char* modules, char* reason, int32_t size);

/* Faults: every call on the slot fails until healed; or the next count calls of one operation
 * on the slot (VLXSIM_ALL_SLOTS: on any slot) fail. Opening and closing connections concern no
 * slot: their faults are set with VLXSIM_ALL_SLOTS only. */
VLXSDK_API int vlxsim_FailSlot(int32_t slot);
VLXSDK_API int vlxsim_FailNext(int32_t slot, int32_t op, int32_t count);
VLXSDK_API int vlxsim_Heal(int32_t slot);
/* The next count reads of the slot (DO or safe value) report success but store nothing through
 * their pointer, as a faulty library might. */
VLXSDK_API int vlxsim_ReadsWithoutValueNext(int32_t slot, int32_t count);
/* The faults still to come on the slot (VLXSIM_ALL_SLOTS: those set for any slot), one count
 * for each operation; a slot made to fail every call shows in vlxsim_ReadModule. 1 on success. */
VLXSDK_API int vlxsim_ReadFaults(int32_t slot, int32_t counts[VLXSIM_OP_COUNT]);

/* A slow bus: the next count calls of one operation on the slot (VLXSIM_ALL_SLOTS: on any slot;
 * opening and closing take only that) take ms milliseconds longer, or every call with
 * VLXSIM_EVERY_CALL, until vlxsim_Heal; 0 ms ends it. The call waits after its slot's lock is
 * let go; on the manual clock it moves the clock on instead. ms is at most
 * VLXSIM_LONGEST_DELAY_MS. */
VLXSDK_API int vlxsim_DelayNext(int32_t slot, int32_t op, int32_t ms, int32_t count);
/* The delay set for an operation on the slot (VLXSIM_ALL_SLOTS: on any slot): its milliseconds
 * and the calls it has left (VLXSIM_EVERY_CALL: every call); 0 ms for none. */
VLXSDK_API int vlxsim_ReadDelay(int32_t slot, int32_t op, int32_t* ms, int32_t* callsLeft);

/* vlx_GetModuleWDTStatus, journaled, traced and faulted as that operation, that tells a failed
 * read from a word of 0 (a watchdog and its interrupt off), which the operation returns alike:
 * 1 with the word stored in *status; 0 when the read failed (a fault, no module, no answer from
 * the device), with 0 stored. */
VLXSDK_API int32_t vlxsim_ReadWDTStatus(int32_t hPort, int32_t slot, uint32_t* status);

/* The slot's watchdog, if running, runs out now, with its interrupt. */
VLXSDK_API int vlxsim_ExpireNow(int32_t slot);
/* Every module back to power-on (outputs and safe value 0, watchdog and interrupt off), faults
 * healed; the configuration stays. */
VLXSDK_API void vlxsim_Reset(void);

/* A private backplane's clock can be stopped and moved by hand; vlxsim_AdvanceClock returns
 * once every callback due by the new time has returned. */
VLXSDK_API int vlxsim_UseManualClock(int enable);
VLXSDK_API int vlxsim_AdvanceClock(int64_t milliseconds);
/* The clock the deadlines are on, now, in nanoseconds: the manual one while it is used, else the
 * system's monotonic clock. */
VLXSDK_API int64_t vlxsim_ClockNs(void);

VLXSDK_API int vlxsim_ReadModule(int32_t slot, vlxsim_ModuleState* state);

/* For a tool that must answer promptly: vlxsim_ReadModule and vlxsim_ReadFaults of the slot at
 * once, under one lock (either pointer may be null), but waiting only a few milliseconds for a
 * slot another thread or process holds rather than the second a call waits, and silently.
 * VLXSIM_ALL_SLOTS with a null module reads the faults set for any slot. 1 when read; 2 when
 * the slot was held all that time (nothing is read); 0 otherwise, as vlxsim_ReadModule fails. */
VLXSDK_API int vlxsim_ReadModuleNow(int32_t slot, vlxsim_ModuleState* module,
                                    int32_t faults[VLXSIM_OP_COUNT]);

/* Work on one slot as one step: what it reads and changes, no other thread or process sees
 * in between. */
typedef void (*vlxsim_SlotWork)(void* context, const vlxsim_ModuleState* module);
/* Takes the slot's lock once, reads its module as vlxsim_ReadModule does, and calls work with
 * it and context, on this thread, with the lock held. The twelve operations that work calls on
 * this slot are carried out under that lock: each is checked, journaled, traced and subject to
 * injected faults exactly as when called alone, and settles the expiries due by its own time.
 * A call that fails (a fault, say) changes nothing; the calls after it are carried out as asked,
 * so work decides whether to go on. vlxsim_ReadModule of this slot reads it afresh under the
 * same lock. Meanwhile these fail at once rather than wait: an operation or vlxsim_ReadModule
 * on another slot, vlx_InitModuleWDTInterrupt, vlx_UnregisterSlotInterrupt and vlxsim_WithSlot
 * itself, and so does every other call of this interface that takes a lock or changes the
 * backplane (vlxsim_ExpireNow, vlxsim_Reset, the faults, vlxsim_UseBackplaneFile, ...), which
 * would otherwise wait for the lock the work holds. Calls on other slots, from other threads and
 * processes, go on. 1 once work has returned; 0, without calling it, when the slot is not one of
 * the eight, the operations drive a Modbus device, or the slot's lock cannot be had (as
 * vlxsim_ReadModule fails). */
VLXSDK_API int vlxsim_WithSlot(int32_t slot, vlxsim_SlotWork work, void* context);
/* As vlxsim_WithSlot, for a caller that must not wait and tries again itself (a server with
 * other clients to answer): the slot's lock is tried once, without waiting, and 2 is returned,
 * without calling work, when another thread or process holds it. */
VLXSDK_API int vlxsim_WithSlotNow(int32_t slot, vlxsim_SlotWork work, void* context);
/* In vlxsim_WithSlot's work: the milliseconds of slow-bus delay (vlxsim_DelayNext) that the
 * work's calls have owed since the work began or since this was last called, which are then
 * the caller's to wait, so that each of several requests carried out under one hold can be
 * made to wait its own; vlxsim_WithSlot waits, once the lock is let go, only what is owed and
 * not taken. 0 outside such work. */
VLXSDK_API int64_t vlxsim_TakeOwedDelay(void);
VLXSDK_API int vlxsim_OpenConnections(void);

VLXSDK_API void vlxsim_JournalEnable(int enable);
VLXSDK_API int vlxsim_JournalSize(void);
VLXSDK_API int vlxsim_JournalGet(int index, vlxsim_Call* call);
VLXSDK_API void vlxsim_JournalClear(void);
/* "vlx_WriteDO(1, 0, 32, 0xffffffff) = 1"; the length written, without the zero. */
VLXSDK_API int vlxsim_FormatCall(const vlxsim_Call* call, char* buffer, int size);
VLXSDK_API const char* vlxsim_OpName(int32_t op);

/* Switches this process to the shared backplane in the file at the path (null or "": the one
 * VLXSIM_BACKPLANE names, or the default one), as the library does when it loads, and its
 * operations to it, if they drove a Modbus device. 1 when the
 * file can be used; otherwise one line on standard error says why, and every call fails. */
VLXSDK_API int vlxsim_UseBackplaneFile(const char* path);
/* As vlxsim_UseBackplaneFile, but makes nothing, not even a folder: 1 when there is a
 * backplane to read; 2 when there is none (or only one of another layout version or boot,
 * which is left as it is), and then this process works on modules at power-on of its own;
 * 0 when refused. */
VLXSDK_API int vlxsim_ReadBackplaneFile(const char* path);
/* What the twelve operations drive from now on, named as VLXSDK_TARGET names it (null: as
 * the variable says now): "local" (or "") for the simulated backplane, or
 * "modbus://HOST[:PORT][?profile=NAME|FILE][&timeout=MS][&poll=MS]" for a Modbus/TCP device.
 * The control interface (faults, the clock, vlxsim_ReadModule, ...) always works on the
 * backplane. 1 when the target can be used; otherwise one line on standard error says why,
 * and every call fails until another is chosen. vlxsim_OpenConnections counts the device's
 * connections while one is driven. Without this call the variable is read at the first call
 * that needs it; a choice made before then wins, and the variable is not read. */
VLXSDK_API int vlxsim_UseTarget(const char* target);
/* Where a Modbus/TCP device keeps what the operations reach, as a built-in profile says it
 * (modbus/README.md describes each key): the registers' addresses, -1 for none. A profile's
 * two status bits (instead of a status word) are not given here. */
typedef struct vlxsim_ProfileMap {
    int32_t firstUnit; /* the unit of slot 0 */
    int32_t slotCount; /* how many slots, from slot 0 */
    int32_t channels;  /* every module's count; 0: each module's is in channelsRegister */
    int32_t channelsRegister;
    int32_t outputs;   /* channels 0 to 15; the next register holds 16 to 31 */
    int32_t safeValue; /* likewise */
    int32_t timeout;
    int32_t timeoutUnitsPerSecond; /* 1 (seconds) or 1000 (milliseconds) */
    int32_t enable;
    int32_t refresh;
    int32_t refreshValue;
    int32_t status; /* the status word */
    int32_t expiries;
    int32_t interrupt;
    int32_t timeLeft;
    int32_t refreshMargin;
    int32_t refreshes;
} vlxsim_ProfileMap;
/* The built-in profile of the name: "vlxsim", the map `vlxsim serve` serves, or "coupler".
 * 1 when there is one. */
VLXSDK_API int vlxsim_BuiltInProfile(const char* name, vlxsim_ProfileMap* map);

/* 1 while the backplane can be used; 0 after a refused file (or as the process ends). */
VLXSDK_API int vlxsim_BackplaneUsable(void);
/* Why the backplane file last opened cannot be used, as the line on standard error said it
 * ("PATH: WHY", without "vlxsim: " and what follows the semicolon), cut to size bytes with its
 * zero; "" when it could be. The length of the whole reason. */
VLXSDK_API int vlxsim_BackplaneRefusal(char* reason, int32_t size);
/* The file that holds the shared backplane, or "" for a private one; valid until the calling
 * thread asks again. */
VLXSDK_API const char* vlxsim_BackplanePath(void);
/* The file that holds the shared backplane, whichever backplane this process uses and whether
 * or not the file is there yet: the one VLXSIM_BACKPLANE names, or the default one. Valid until
 * the calling thread asks again. */
VLXSDK_API const char* vlxsim_SharedBackplanePath(void);

/* The backplane file's most recent events, for `vlxsim record`: a ring for each slot and one for
 * the whole backplane, which every process writes as its calls go. A reader follows them with a
 * cursor of its own; nothing read from the file is trusted. */
enum { VLXSIM_EVENT_RINGS = VLXSIM_SLOTS + 1, VLXSIM_EVENT_VALUES = 7 };

typedef enum vlxsim_EventKind {
    VLXSIM_EVENT_CALL = 1, /* values: the arguments (a callback: 1 when given), then the result
                              at values[argCount] */
    VLXSIM_EVENT_ARM,      /* values: the timeout in seconds, the safe value */
    VLXSIM_EVENT_DISARM,
    VLXSIM_EVENT_REFRESH,   /* values: the time left just before it, in ns */
    VLXSIM_EVENT_EXPIRE,    /* values: how late past its deadline it was noticed, in ns */
    VLXSIM_EVENT_OUTPUTS,   /* values: from, to, the cause (vlxsim_OutputsCause) */
    VLXSIM_EVENT_INTERRUPT, /* values: from the deadline to the callback's start, in ns */
    VLXSIM_EVENT_FAULT,
    VLXSIM_EVENT_HEAL,
    VLXSIM_EVENT_CONFIG,
    VLXSIM_EVENT_RESET,
    VLXSIM_EVENT_MODBUS, /* values: the peer's IPv4 address, its port, unit, function, address,
                            count, exception (0: none) */
    VLXSIM_EVENT_DELAY,  /* a slow bus set (vlxsim_DelayNext) for the event's op: values: its
                            milliseconds (0: ended), the calls it takes (VLXSIM_EVERY_CALL) */
    VLXSIM_EVENT_KIND_END
} vlxsim_EventKind;

typedef enum vlxsim_OutputsCause {
    VLXSIM_CAUSE_WRITE,
    VLXSIM_CAUSE_EXPIRY,
    VLXSIM_CAUSE_RESET,
    VLXSIM_CAUSE_CONFIG
} vlxsim_OutputsCause;

typedef struct vlxsim_Event {
    uint64_t sequence; /* in its ring */
    int32_t ring;      /* the slot's, or VLXSIM_SLOTS for the backplane's */
    int32_t kind;      /* vlxsim_EventKind */
    int64_t timeNs;    /* on the system's monotonic clock */
    int32_t slot;      /* -1: none */
    int32_t pid;       /* the process that wrote it */
    int32_t op;        /* a call's vlxsim_Op */
    int32_t argCount;  /* a call's */
    int64_t values[VLXSIM_EVENT_VALUES];
} vlxsim_Event;

/* Where a reader is in each ring, and what it could not read: events that writers overwrote
 * before it came to them, and entries torn or damaged, which are skipped. */
typedef struct vlxsim_EventCursor {
    uint64_t next[VLXSIM_EVENT_RINGS];
    int64_t unpublishedSinceNs[VLXSIM_EVENT_RINGS];
    uint64_t lost;
    uint64_t damaged;
} vlxsim_EventCursor;

/* Sets the cursor at the rings' end (history 0) or at the oldest event they hold. 0 when the
 * backplane cannot be used. */
VLXSDK_API int vlxsim_EventsStart(vlxsim_EventCursor* cursor, int history);
/* Reads at most capacity events after the cursor, each ring in its order; -1 when the
 * backplane cannot be used. */
VLXSDK_API int vlxsim_EventsRead(vlxsim_EventCursor* cursor, vlxsim_Event* events, int capacity);
/* Returns when an event may follow the cursor, after timeoutMs, or once *stop (if given) is
 * nonzero and vlxsim_EventsWake has been called: woken by the writers, who wake a reader only
 * while one waits. */
VLXSDK_API int vlxsim_EventsWait(const vlxsim_EventCursor* cursor, int64_t timeoutMs,
                                 const int* stop);
/* Wakes every reader that waits on the backplane's events. */
VLXSDK_API void vlxsim_EventsWake(void);
/* For `vlxsim serve`: a request answered, as a VLXSIM_EVENT_MODBUS event of the unit's slot (unit 1
 * to 8 is slot 0 to 7, in that slot's ring), or of none for another unit. In vlxsim_WithSlot's
 * work on that slot it is noted under the lock the work holds. */
VLXSDK_API int vlxsim_NoteModbusRequest(uint32_t peerAddress, int32_t peerPort, int32_t unit,
                                        int32_t function, int32_t address, int32_t count,
                                        int32_t exception);

#ifdef __cplusplus
}
#endif

#endif
