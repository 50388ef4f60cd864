#pragma once
// Command routing: each class has a static table of entries and the table of its base class
// as parent. A message goes to the first entry that matches, most derived table first.

#include <span>

#include "framework/WinTypes.h"

class CCmdTarget;
class CDC;
class CWnd;

enum class AfxMessageKind {
    Command,   // a button's click, or the OK and Cancel commands, by control id
    Timer,     // a window timer of the window, whatever its id
    CtlColor,  // a control, or the window itself, is about to draw
};

// The message being dispatched, with the slots its handler reads and its result.
struct AfxMessage {
    AfxMessageKind kind;
    int id = 0;               // Command: the control or command id
    UINT_PTR timerId = 0;     // Timer
    CDC* dc = nullptr;        // CtlColor
    CWnd* control = nullptr;  // CtlColor
    UINT colorKind = 0;       // CtlColor: CTLCOLOR_*
    HBRUSH brush = nullptr;   // CtlColor: the result
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* parent;
    bool (*dispatch)(CCmdTarget* target, AfxMessage& message);
};

template <class T>
struct AfxMessageEntry {
    AfxMessageKind kind;
    int id;
    void (T::*onCommand)() = nullptr;
    void (T::*onTimer)(UINT_PTR) = nullptr;
    HBRUSH (T::*onCtlColor)(CDC*, CWnd*, UINT) = nullptr;
};

template <class T>
constexpr AfxMessageEntry<T> ON_BN_CLICKED(int id, void (T::*handler)()) {
    return {AfxMessageKind::Command, id, handler};
}
template <class T>
constexpr AfxMessageEntry<T> ON_COMMAND(int id, void (T::*handler)()) {
    return {AfxMessageKind::Command, id, handler};
}
template <class T>
constexpr AfxMessageEntry<T> ON_WM_TIMER(void (T::*handler)(UINT_PTR)) {
    return {AfxMessageKind::Timer, 0, nullptr, handler};
}
template <class T>
constexpr AfxMessageEntry<T> ON_WM_CTLCOLOR(HBRUSH (T::*handler)(CDC*, CWnd*, UINT)) {
    return {AfxMessageKind::CtlColor, 0, nullptr, nullptr, handler};
}

template <class T>
bool AfxDispatchEntries(T* target, std::span<const AfxMessageEntry<T>> entries,
                        AfxMessage& message) {
    for (const AfxMessageEntry<T>& entry : entries) {
        if (entry.kind != message.kind) {
            continue;
        }
        switch (entry.kind) {
            case AfxMessageKind::Command:
                if (entry.id != message.id) {
                    continue;
                }
                (target->*entry.onCommand)();
                return true;
            case AfxMessageKind::Timer:
                (target->*entry.onTimer)(message.timerId);
                return true;
            case AfxMessageKind::CtlColor:
                message.brush =
                    (target->*entry.onCtlColor)(message.dc, message.control, message.colorKind);
                return true;
        }
    }
    return false;
}

// In the class: its table's entries and the override that gives the table.
#define DECLARE_MESSAGE_MAP(theClass)                        \
  protected:                                                 \
    static const AfxMessageEntry<theClass> messageEntries[]; \
                                                             \
  public:                                                    \
    static const AFX_MSGMAP messageMap;                      \
    const AFX_MSGMAP* GetMessageMap() const override;        \
                                                             \
  protected:

// After the definition of theClass::messageEntries.
#define IMPLEMENT_MESSAGE_MAP(theClass, baseClass)                                              \
    const AFX_MSGMAP theClass::messageMap = {                                                   \
        &baseClass::messageMap, [](CCmdTarget* target, AfxMessage& message) {                   \
            return AfxDispatchEntries(                                                          \
                static_cast<theClass*>(target),                                                 \
                std::span<const AfxMessageEntry<theClass>>(theClass::messageEntries), message); \
        }};                                                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                         \
        return &messageMap;                                                                     \
    }

// For a class whose table has no entries of its own.
#define IMPLEMENT_EMPTY_MESSAGE_MAP(theClass, baseClass)                       \
    const AFX_MSGMAP theClass::messageMap = {&baseClass::messageMap, nullptr}; \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                        \
        return &messageMap;                                                    \
    }

class CCmdTarget {
  public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    static const AFX_MSGMAP messageMap;
    virtual const AFX_MSGMAP* GetMessageMap() const { return &messageMap; }

    // Walks the tables from this class up; true when some entry took the message.
    bool OnCmdMsg(AfxMessage& message);
};
