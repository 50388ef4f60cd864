// Hands the library a backplane file of any content at a path of the fuzzer's own, then runs
// one fixed sequence of calls on every slot: nothing may crash, hang or read out of bounds.
//
// The first byte chooses how the input becomes the file: even, the rest of the input is the
// whole file; odd, the input from its fourth byte is laid over a fresh backplane of this boot
// at the offset that bytes 1 and 2 give, so that most inputs get past the header's checks and
// reach the modules' records; with its third bit set too, that offset is counted in 8-byte
// words, so that it reaches the event ring at the file's end. With the first byte's second bit
// set, the file is written in place, cut and rewritten under the process that has it mapped,
// which calls on it before it opens the path again. After the calls, the event ring is read
// whole: a damaged entry is skipped, never followed.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "tests/support/ScratchFolder.h"
#include "vlxsim/vlxsim.h"

namespace {

std::string g_path;
std::vector<char> g_fresh;

int32_t Callback() {
    vlx_GetModuleWDTStatus(0, 0);
    return 0;
}

void SetUpOnce() {
    static const ScratchFolder scratch("vlxsim-fuzz");  // removed as the fuzzer exits
    g_path = (scratch / "backplane").string();
    if (!vlxsim_UseBackplaneFile(g_path.c_str())) {
        std::abort();
    }
    std::ifstream file(g_path, std::ios::binary);
    g_fresh.assign(std::istreambuf_iterator<char>(file), {});
}

// Written under another name and renamed, as a replacement would be.
void WriteBackplane(const std::vector<char>& contents) {
    const std::string temporary = g_path + ".new";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    chmod(temporary.c_str(), 0600);
    std::rename(temporary.c_str(), g_path.c_str());
}

// The same file cut short and rewritten, as another program that ignores the lock would.
void RewriteBackplaneInPlace(const std::vector<char>& contents) {
    std::ofstream file(g_path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Reads every ring from what it holds, as `vlxsim record --history` does: bounded, whatever
// the counts in the file say.
void ReadTheRing() {
    vlxsim_EventCursor cursor{};
    if (!vlxsim_EventsStart(&cursor, 1)) {
        return;
    }
    vlxsim_Event events[64];
    for (int round = 0; round < 100; ++round) {
        const int count = vlxsim_EventsRead(&cursor, events, 64);
        if (count <= 0) {
            break;
        }
        for (const vlxsim_Event& event : std::span(events, static_cast<std::size_t>(count))) {
            if (event.slot < -1 || event.slot >= VLXSIM_SLOTS || event.ring < 0 ||
                event.ring >= VLXSIM_EVENT_RINGS || event.argCount < 0 ||
                event.argCount > VLXSIM_MAX_ARGS) {
                std::abort();  // an event that the reader should have skipped as damaged
            }
        }
    }
    vlxsim_EventsWait(&cursor, 0, nullptr);
}

void CallEverything() {
    const int32_t port = uart_Open("");
    for (int32_t slot = -1; slot <= VLXSIM_SLOTS; ++slot) {
        uint32_t value = 0;
        vlx_WriteDO(port, slot, 32, 0xFFFFFFFF);
        vlx_ReadDO(port, slot, 32, &value);
        vlx_WriteModuleSafeValueDO(port, slot, 32, 0xA5A5A5A5);
        vlx_ReadModuleSafeValueDO(port, slot, 32, &value);
        vlx_InitModuleWDTInterrupt(slot, Callback);
        vlx_SetModuleWDTInterruptStatus(slot, 1);
        vlx_RefreshModuleWDT(port, slot);
        vlx_GetModuleWDTStatus(0, slot);
        vlxsim_ModuleState state{};
        vlxsim_ReadModule(slot, &state);
        vlx_SetModuleWDTConfig(port, slot, 1, 1, 0);
        vlx_RefreshModuleWDT(port, slot);
        vlxsim_ExpireNow(slot);
        vlx_WriteDO(port, slot, 32, 0);
        vlx_SetModuleWDTConfig(port, slot, 0, 0, 0);
        vlx_UnregisterSlotInterrupt(static_cast<uint8_t>(slot));
    }
    vlxsim_FailNext(VLXSIM_ALL_SLOTS, VLXSIM_OP_UART_CLOSE, 1);
    vlxsim_Heal(VLXSIM_ALL_SLOTS);
    uart_Close(port);
    vlxsim_Reset();
    vlxsim_Configure("0:8,3:31,7");
    ReadTheRing();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = (SetUpOnce(), true);
    (void)ready;
    if (size == 0) {
        return 0;
    }
    std::vector<char> contents;
    if ((data[0] & 1) == 0) {
        contents.assign(data + 1, data + size);
    } else if (size >= 3) {
        contents = g_fresh;
        const std::size_t scale = (data[0] & 4) != 0 ? 8 : 1;
        const std::size_t offset =
            ((data[1] | (std::size_t{data[2]} << 8)) * scale) % g_fresh.size();
        for (std::size_t i = 3; i < size && offset + i - 3 < contents.size(); ++i) {
            contents[offset + i - 3] = static_cast<char>(data[i]);
        }
    }
    if ((data[0] & 2) != 0) {
        // A file cut under a thread that touches it faults that thread, and the library puts
        // zero pages where the mapping was. The interrupt thread (left running where a fault
        // refused an unregistering) is ended first by opening the file again, which leaves it
        // mapped, so that the calls that follow are this thread's alone.
        vlxsim_UseBackplaneFile(g_path.c_str());
        RewriteBackplaneInPlace(contents);
        CallEverything();
    } else {
        WriteBackplane(contents);
    }
    vlxsim_UseBackplaneFile(g_path.c_str());
    CallEverything();
    return 0;
}
