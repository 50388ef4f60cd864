#pragma once
// The message boxes open now, innermost last, and a hook that tests use to answer a box.

#include <QMessageBox>
#include <functional>
#include <vector>

class OpenMessageBoxes {
  public:
    static void Opened(QMessageBox* box);
    static void Shown(QMessageBox* box);
    static void Closed(QMessageBox* box);
    static const std::vector<QMessageBox*>& All();

    // Called, inside the box's loop, for every box once it is shown.
    static void SetShownHook(std::function<void(QMessageBox*)> hook);
};
