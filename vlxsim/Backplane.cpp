#include "vlxsim/Backplane.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace vlxsim {
namespace {

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string BootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

ModuleLayout DefaultLayout() {
    ModuleLayout layout{};
    for (int slot = 0; slot < kSlots; ++slot) {
        layout.present[slot] = true;
        layout.channels[slot] = kMaxChannels;
    }
    return layout;
}

void Report(const std::string& path, const std::string& what) {
    std::fprintf(stderr, "vlxsim: %s: %s; starting a fresh backplane\n", path.c_str(),
                 what.c_str());
}

// A directory of ours that no one else may write into, made if missing.
bool PrivateDirectory(const std::string& directory) {
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    return lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == geteuid() && (info.st_mode & 022) == 0;
}

std::string DefaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string directory = runtime != nullptr && *runtime != 0
                                ? std::string(runtime) + "/vlxsim"
                                : "/tmp/vlxsim-" + std::to_string(geteuid());
    if (!PrivateDirectory(directory)) {
        directory = "/tmp/vlxsim-" + std::to_string(geteuid());
        PrivateDirectory(directory);
    }
    return directory + "/backplane";
}

// Why a mapped state cannot be trusted, or "" when it can.
std::string Damage(const SharedState& state, const std::string& bootId) {
    if (state.magic != kMagic) {
        return "not a backplane file";
    }
    if (state.version != kLayoutVersion || state.size != sizeof(SharedState)) {
        return "a backplane of another layout version";
    }
    if (std::strncmp(state.bootId, bootId.c_str(), sizeof state.bootId) != 0) {
        return "left by an earlier boot";
    }
    for (const ModuleRecord& module : state.modules) {
        if ((module.present != 0 && module.present != 1) || module.channels < 0 ||
            module.channels > kMaxChannels || module.wdtState < VLXSIM_WDT_OFF ||
            module.wdtState > VLXSIM_WDT_EXPIRED || (module.present && module.channels == 0)) {
            return "damaged";
        }
    }
    return "";
}

// Opens the file for reading and writing only if it is a regular file of ours; an impostor
// (a link, another owner's file, no file at all) is removed and the file made anew.
int OpenOwnFile(const std::string& path, bool* created) {
    *created = false;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        struct stat info {};
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid()) {
            if ((info.st_mode & 077) != 0) {
                fchmod(fd, 0600);
            }
            return fd;
        }
        close(fd);
        Report(path, "not a file of this user");
        unlink(path.c_str());
    } else if (errno == ELOOP) {
        Report(path, "a symbolic link");
        unlink(path.c_str());
    } else if (errno != ENOENT) {
        Report(path, std::strerror(errno));
        unlink(path.c_str());
    }
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {  // made by another process meanwhile
        return OpenOwnFile(path, created);
    }
    *created = fd >= 0;
    return fd;
}

}  // namespace

bool ParseModules(const char* text, ModuleLayout* layout, std::string* reason) {
    ModuleLayout parsed{};
    const std::string modules = text != nullptr ? text : "default";
    if (modules == "default") {
        *layout = DefaultLayout();
        return true;
    }
    std::size_t position = 0;
    while (position < modules.size()) {
        const std::size_t end = modules.find_first_of(", ", position);
        const std::string item = modules.substr(position, end - position);
        position = end == std::string::npos ? modules.size() : end + 1;
        if (item.empty()) {
            continue;
        }
        char* after = nullptr;
        const long slot = std::strtol(item.c_str(), &after, 10);
        long channels = kMaxChannels;
        if (after != item.c_str() && *after == ':') {
            const char* count = after + 1;
            channels = std::strtol(count, &after, 10);
            if (after == count) {
                after = const_cast<char*>(count - 1);  // "3:" has no count
            }
        }
        if (after == item.c_str() || *after != 0 || item[0] < '0' || item[0] > '9') {
            *reason = "\"" + item + "\" is not SLOT or SLOT:CHANNELS";
            return false;
        }
        if (slot < 0 || slot >= kSlots) {
            *reason = "slot " + std::to_string(slot) + " is not one of 0 to 7";
            return false;
        }
        if (channels < 1 || channels > kMaxChannels) {
            *reason = "a module has 1 to 32 channels, not " + std::to_string(channels);
            return false;
        }
        if (parsed.present[slot]) {
            *reason = "slot " + std::to_string(slot) + " is given twice";
            return false;
        }
        parsed.present[slot] = true;
        parsed.channels[slot] = static_cast<int>(channels);
    }
    *layout = parsed;
    return true;
}

Backplane::Backplane() = default;

Backplane::~Backplane() {
    Unmap();
}

void Backplane::Unmap() {
    if (m_state == nullptr) {
        return;
    }
    if (m_mapped) {
        munmap(m_state, sizeof(SharedState));
    } else {
        pthread_mutex_destroy(&m_state->mutex);
        delete m_state;
    }
    m_state = nullptr;
}

void Backplane::OpenPrivate(const ModuleLayout& layout) {
    Unmap();
    m_state = new SharedState{};
    m_mapped = false;
    m_private = true;
    m_path.clear();
    m_manualClock = false;
    Initialise(*m_state, layout, false);
}

void Backplane::OpenShared() {
    const char* named = std::getenv("VLXSIM_BACKPLANE");
    const std::string path = named != nullptr && *named != 0 ? named : DefaultPath();
    bool created = false;
    const int fd = OpenOwnFile(path, &created);
    if (fd < 0) {
        std::fprintf(stderr, "vlxsim: %s: %s; using a backplane of this process only\n",
                     path.c_str(), std::strerror(errno));
        OpenPrivate(DefaultLayout());
        return;
    }
    flock(fd, LOCK_EX);  // one process at a time checks and initialises the file
    struct stat info {};
    fstat(fd, &info);
    const bool sized = info.st_size == static_cast<off_t>(sizeof(SharedState));
    if (!sized && ftruncate(fd, 0) == 0) {
        ftruncate(fd, sizeof(SharedState));
    }
    void* mapping = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        std::fprintf(stderr, "vlxsim: %s: %s; using a backplane of this process only\n",
                     path.c_str(), std::strerror(errno));
        flock(fd, LOCK_UN);
        close(fd);
        OpenPrivate(DefaultLayout());
        return;
    }
    Unmap();
    m_state = static_cast<SharedState*>(mapping);
    m_mapped = true;
    m_private = false;
    m_path = path;
    const std::string damage = Damage(*m_state, BootId());
    if (!damage.empty()) {
        if (!created && info.st_size != 0) {
            Report(path, sized ? damage : "of the wrong size");
        }
        Initialise(*m_state, DefaultLayout(), true);
    }
    flock(fd, LOCK_UN);
    close(fd);  // the mapping stays

    if (const char* modules = std::getenv("VLXSIM_MODULES")) {
        ModuleLayout layout{};
        std::string reason;
        if (ParseModules(modules, &layout, &reason)) {
            Lock lock(*this);
            ApplyLayout(lock.state(), layout);
        } else {
            std::fprintf(stderr, "vlxsim: VLXSIM_MODULES: %s; the backplane stays as it is\n",
                         reason.c_str());
        }
    }
}

void Backplane::Initialise(SharedState& state, const ModuleLayout& layout, bool processShared) {
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    state.magic = kMagic;
    state.version = kLayoutVersion;
    state.size = sizeof(SharedState);
    std::strncpy(state.bootId, BootId().c_str(), sizeof state.bootId - 1);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    if (processShared) {
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    }
    pthread_mutex_init(&state.mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    for (int slot = 0; slot < kSlots; ++slot) {
        PowerOn(state.modules[slot], layout.present[slot], layout.channels[slot]);
    }
}

void Backplane::PowerOn(ModuleRecord& module, bool present, int channels) {
    module = ModuleRecord{};
    module.present = present ? 1 : 0;
    module.channels = present ? channels : 0;
    module.wdtState = VLXSIM_WDT_OFF;
    module.leastMarginNs = -1;
}

void Backplane::ApplyLayout(SharedState& state, const ModuleLayout& layout) {
    for (int slot = 0; slot < kSlots; ++slot) {
        ModuleRecord& module = state.modules[slot];
        const bool present = layout.present[slot];
        const int channels = present ? layout.channels[slot] : 0;
        if ((module.present != 0) != present || module.channels != channels) {
            PowerOn(module, present, channels);
        }
    }
}

std::int64_t Backplane::NowNs() const {
    return m_manualClock ? m_manualNowNs.load() : MonotonicNs();
}

bool Backplane::UseManualClock(bool enable) {
    if (!m_private) {
        return false;
    }
    Lock lock(*this);
    const std::int64_t now = NowNs();
    m_manualNowNs = now;
    m_manualClock = enable;
    return true;
}

void Backplane::AdvanceClock(std::int64_t nanoseconds) {
    m_manualNowNs += nanoseconds;
}

Backplane::Lock::Lock(Backplane& backplane) : m_backplane(backplane) {
    if (pthread_mutex_lock(&backplane.m_state->mutex) == EOWNERDEAD) {
        // Its holder died; the state it left is whole, since every change is a few stores.
        pthread_mutex_consistent(&backplane.m_state->mutex);
    }
}

Backplane::Lock::~Lock() {
    pthread_mutex_unlock(&m_backplane.m_state->mutex);
}

void Backplane::Expire(ModuleRecord& module) {
    module.wdtState = VLXSIM_WDT_EXPIRED;
    module.timeoutLatched = 1;
    module.outputs = module.safeValue & ChannelMask(module.channels);
    if (module.interruptEnabled) {
        ++module.interrupts;
    }
}

std::uint32_t Backplane::StatusWord(const ModuleRecord& module) {
    std::uint32_t status = 0;
    if (module.wdtState != VLXSIM_WDT_OFF) {
        status |= VLXSIM_STATUS_ENABLED;
    }
    if (module.timeoutLatched) {
        status |= VLXSIM_STATUS_TIMEOUT;
    }
    if (module.interruptEnabled) {
        status |= VLXSIM_STATUS_INT_ENABLED;
    }
    if (module.wdtState == VLXSIM_WDT_EXPIRED) {
        status |= VLXSIM_STATUS_SAFE_OUTPUTS;
    }
    return status;
}

void Backplane::Settle(SharedState& state) {
    const std::int64_t now = NowNs();
    for (ModuleRecord& module : state.modules) {
        if (module.present && module.wdtState == VLXSIM_WDT_RUNNING && now >= module.deadlineNs) {
            Expire(module);
        }
    }
}

std::int64_t Backplane::NextDeadline(const SharedState& state) {
    std::int64_t next = INT64_MAX;
    for (const ModuleRecord& module : state.modules) {
        if (module.present && module.wdtState == VLXSIM_WDT_RUNNING && module.deadlineNs < next) {
            next = module.deadlineNs;
        }
    }
    return next;
}

}  // namespace vlxsim
