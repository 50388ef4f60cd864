/*
 * Keeps a process-wide list of message boxes between their opening and closing, and runs a
 * replaceable hook from the event loop after one is shown.
 */
#include "framework/src/MessageBoxes.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>

namespace {
std::vector<QMessageBox*> g_boxes;
std::function<void(QMessageBox*)> g_shownHook;
}  // namespace

void OpenMessageBoxes::Opened(QMessageBox* box) {
    g_boxes.push_back(box);
}

void OpenMessageBoxes::Shown(QMessageBox* box) {
    if (g_shownHook) {
        QPointer<QMessageBox> guarded(box);
        // With the box as context, the call is dropped if the box is destroyed first. The hook is
        // read again when it fires, so one cleared meanwhile is not run.
        QTimer::singleShot(0, box, [guarded] {
            const auto hook = g_shownHook;  // the hook may replace itself
            if (guarded != nullptr && hook) {
                hook(guarded);
            }
        });
    }
}

void OpenMessageBoxes::Closed(QMessageBox* box) {
    g_boxes.erase(std::remove(g_boxes.begin(), g_boxes.end(), box), g_boxes.end());
}

const std::vector<QMessageBox*>& OpenMessageBoxes::All() {
    return g_boxes;
}

void OpenMessageBoxes::SetShownHook(std::function<void(QMessageBox*)> hook) {
    g_shownHook = std::move(hook);
}
