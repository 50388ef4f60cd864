#include "framework/src/ApplicationHost.h"

#include <QEvent>
#include <mutex>
#include <thread>

namespace {

class CallEvent : public QEvent {
  public:
    explicit CallEvent(std::function<void()> posted)
        : QEvent(static_cast<QEvent::Type>(kType)), call(std::move(posted)) {}
    static constexpr int kType = QEvent::User + 1;
    std::function<void()> call;
};

// Guards g_post; taken by every poster and by the host when it goes, so that no call is
// posted to an object that is being destroyed.
std::mutex g_postMutex;
GuiThreadPost* g_post = nullptr;
std::thread::id g_guiThread;
ApplicationHost* g_host = nullptr;

}  // namespace

class GuiThreadPost : public QObject {
  public:
    bool event(QEvent* event) override {
        if (event->type() != CallEvent::kType) {
            return QObject::event(event);
        }
        // Taking the lock once orders this call after its poster's writes for thread checkers,
        // which cannot see into the window system's own queue.
        { std::lock_guard lock(g_postMutex); }
        static_cast<CallEvent*>(event)->call();
        return true;
    }
};

ApplicationHost::ApplicationHost(int& argc, char** argv)
    : m_app(argc, argv), m_post(std::make_unique<GuiThreadPost>()) {
    std::lock_guard lock(g_postMutex);
    g_post = m_post.get();
    g_guiThread = std::this_thread::get_id();
    g_host = this;
}

ApplicationHost::~ApplicationHost() {
    {
        std::lock_guard lock(g_postMutex);
        g_post = nullptr;
        g_host = nullptr;
    }
    m_post.reset();  // drops the calls not yet delivered
    m_icons.clear();
}

ApplicationHost* ApplicationHost::Instance() {
    return g_host;
}

HICON ApplicationHost::AddIcon(const QIcon& icon) {
    const HICON handle = reinterpret_cast<HICON>(m_nextIcon++);
    m_icons[handle] = icon;
    return handle;
}

QIcon ApplicationHost::Icon(HICON handle) const {
    const auto found = m_icons.find(handle);
    return found == m_icons.end() ? QIcon() : found->second;
}

bool IsGuiThread() {
    std::lock_guard lock(g_postMutex);
    return g_post != nullptr && std::this_thread::get_id() == g_guiThread;
}

bool PostToGuiThread(std::function<void()> call) {
    std::lock_guard lock(g_postMutex);
    if (g_post == nullptr) {
        return false;
    }
    QCoreApplication::postEvent(g_post, new CallEvent(std::move(call)));
    return true;
}
