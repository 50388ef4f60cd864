#pragma once
// The window system's application for the length of the framework's entry (or of a test
// run), and the one object through which other threads reach the dialog's thread.

#include <QApplication>
#include <QIcon>
#include <functional>
#include <map>
#include <memory>

#include "framework/WinTypes.h"

class GuiThreadPost;

class ApplicationHost {
  public:
    ApplicationHost(int& argc, char** argv);
    ~ApplicationHost();
    ApplicationHost(const ApplicationHost&) = delete;
    ApplicationHost& operator=(const ApplicationHost&) = delete;

    static ApplicationHost* Instance();

    HICON AddIcon(const QIcon& icon);
    QIcon Icon(HICON handle) const;

  private:
    QApplication m_app;
    std::unique_ptr<GuiThreadPost> m_post;
    std::map<HICON, QIcon> m_icons;
    UINT_PTR m_nextIcon = 1;
};

// True on the thread that runs the windows.
bool IsGuiThread();

// Runs the call later on the windows' thread, in the order posted. Never waits; false when
// there is no application (not yet, or no longer), and then the call is dropped.
bool PostToGuiThread(std::function<void()> call);
