#pragma once

#include <QWidget>

class CDialog;
class CWnd;

// The top-level widget of a dialog: turns timer events, the close button, the dialog keys and
// the controls' drawing into the dialog's messages.
class DialogWidget : public QWidget {
  public:
    explicit DialogWidget(CDialog* dialog);
    ~DialogWidget() override;

  protected:
    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool HandleDialogKey(QWidget* target, QKeyEvent* event);
    CWnd* WindowOfWidget(QObject* object) const;
    CDialog* m_dialog;
};

// Asks the dialog's tables for the colours and font of a control (or of the dialog) about
// to draw, and applies them.
void RequestControlColor(CDialog* dialog, CWnd* window);

// Sends a command (a click, OK or Cancel) through the dialog's tables.
void SendCommand(CDialog* dialog, int id);

// How often a control's colours or font were changed while it painted, in this process: each
// such change asks for another paint.
int LooksChangedWhilePainting();
