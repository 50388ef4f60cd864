#pragma once
// What the framework keeps for one window behind its CWnd: the widget, and for a dialog its
// controls, timers, fonts and what each control last drew with.

#include <QEventLoop>
#include <QFont>
#include <QPalette>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "framework/DialogTemplate.h"
#include "framework/Wnd.h"

class CDialog;

enum class ControlKind { Dialog, Static, Edit, ReadOnlyEdit, ComboBox, PushButton, GroupBox };

struct DrawRecord {
    bool drawn = false;
    COLORREF textColor = 0;
    QString fontFace;  // the face asked for
    QFont font;        // resolved only when asked: resolving loads the font
    int fontPixelHeight = 0;
    HBRUSH brush = nullptr;
    bool condensed = false;  // the text was condensed to fit its control
};

struct AppliedTextColor {
    COLORREF color;
    bool underStyleSheet;  // the application had a style sheet
    bool operator==(const AppliedTextColor&) const = default;
};

// The font a control's text was last fitted with, and what it was fitted for.
struct FittedFontMemo {
    QString text;
    QFont font;
    QSize size;
    QFont fitted;
};

struct CWndState {
    QPointer<QWidget> widget;
    CDialog* dialog = nullptr;  // the dialog this window is or belongs to
    int controlId = 0;
    ControlKind kind = ControlKind::Dialog;
    DrawRecord lastDraw;
    std::optional<AppliedTextColor> appliedTextColor;  // what colour requests last gave the widget
    std::optional<FittedFontMemo> fittedFont;

    // A dialog's own.
    std::vector<std::unique_ptr<CWnd>> controls;  // in template order
    std::map<UINT_PTR, int> qtTimerById;
    std::map<UINT_PTR, UINT> timerPeriodById;     // as the window system took it
    std::map<UINT_PTR, UINT> timerRequestedById;  // as it was asked for
    DialogBaseUnits baseUnits{};
    QFont dialogFont;
    QEventLoop* modalLoop = nullptr;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;

    static CWndState& Of(const CWnd& wnd) { return *wnd.State(); }
    // Gives the window a fresh handle, or takes its handle away.
    static void AttachHandle(CWnd& wnd);
    static void DetachHandle(CWnd& wnd);
    CWnd* Control(int id) const;
};

// The brush of the dialog's default background, as the window system's button-face brush.
inline const HBRUSH kDefaultDialogBrush = reinterpret_cast<HBRUSH>(16);

// The palette role a control of this kind draws its text in, and the colour the window
// system gives that role for the control.
QPalette::ColorRole TextRoleOf(ControlKind kind);
QColor DefaultTextColor(const CWndState& state);

// Makes a control's widget from its template row, as a child of the dialog's widget.
QWidget* CreateControlWidget(const DLGITEMTEMPLATE& item, QWidget* parent, ControlKind* kind);
