#include "vlxsim/vclock/Timekeeper.h"

namespace vlxsim::vclock {

struct Timekeeper::State {
    std::string path;
};

Timekeeper::Timekeeper(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Timekeeper::~Timekeeper() = default;

std::unique_ptr<Timekeeper> Timekeeper::Create(const std::string&, const ClockOptions&,
                                               std::string* why) {
    *why = "the virtual clock is not built yet";
    return nullptr;
}

const std::string& Timekeeper::Path() const {
    return m_state->path;
}
std::vector<std::pair<std::string, std::string>> Timekeeper::Environment(const char*) const {
    return {};
}
bool Timekeeper::Attach(std::string* why) {
    *why = "the virtual clock is not built yet";
    return false;
}
void Timekeeper::Detach() {}
void Timekeeper::ExcludeThisThread() {}
void Timekeeper::Watch(int) {}
std::int64_t Timekeeper::NowNs() const {
    return kStartNs;
}
StepResult Timekeeper::Step(std::int64_t, std::int64_t) {
    return {};
}
std::int64_t Timekeeper::RealMonotonicNs() {
    return 0;
}
void Timekeeper::RealSleepNs(std::int64_t) {}

}  // namespace vlxsim::vclock
