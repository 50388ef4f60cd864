#pragma once
// What this process's twelve operations drive: the local backplane, or the Modbus/TCP device
// that VLXSDK_TARGET names as the library loads (vlxsim_UseTarget may choose again later).
// The choice is one pointer, read once a call; the local backplane's calls pay no more.

#include <atomic>
#include <string>

namespace vlxsim {
namespace modbus {
class Device;
}

namespace remote {
extern std::atomic<modbus::Device*> g_device;
}

// The device the operations drive; null while they drive the local backplane. A target that
// cannot be used is a device whose every call fails.
inline modbus::Device* RemoteDevice() {
    return remote::g_device.load(std::memory_order_acquire);
}

// "", "local", or a device as modbus/Target.h reads it. One line on standard error, starting
// with `source`, says which device is driven, or what is wrong with the text; nothing is said
// for the local backplane. False for a target that cannot be used.
bool UseTarget(const std::string& text, const char* source);

}  // namespace vlxsim
