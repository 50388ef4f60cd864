#include "framework/src/DialogWidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QTimerEvent>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "framework/DC.h"
#include "framework/Dialog.h"
#include "framework/Font.h"
#include "framework/src/TextFitting.h"
#include "framework/src/WideText.h"
#include "framework/src/WndState.h"

namespace {

bool g_painting = false;
int g_looksChangedWhilePainting = 0;

UINT ColorKindOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::Dialog:
            return CTLCOLOR_DLG;
        case ControlKind::Edit:
        case ControlKind::ComboBox:
            return CTLCOLOR_EDIT;
        case ControlKind::PushButton:
            return CTLCOLOR_BTN;
        case ControlKind::Static:
        case ControlKind::ReadOnlyEdit:
        case ControlKind::GroupBox:
            return CTLCOLOR_STATIC;
    }
    return CTLCOLOR_STATIC;
}

QColor ToQColor(COLORREF color) {
    return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

// The colour of an enabled control's text; a disabled control keeps the greyed text the
// window system gives it.
void ApplyTextColor(CWndState& state, COLORREF color) {
    // Only a change is applied: applying redraws, and a redraw asks again.
    const AppliedTextColor applied{color, !qApp->styleSheet().isEmpty()};
    if (state.appliedTextColor == applied) {
        return;
    }
    state.appliedTextColor = applied;
    g_looksChangedWhilePainting += g_painting ? 1 : 0;
    QWidget* widget = state.widget;
    const QColor wanted = ToQColor(color);
    QPalette palette = widget->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        for (const QPalette::ColorRole role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(group, role, wanted);
        }
    }
    widget->setPalette(palette);
    // An application style sheet paints over palettes; a control's own sheet wins over it, so
    // under one a colour other than the default goes there too. (Only then: a control with a
    // sheet draws through the slower style sheet style.)
    const QString sheet =
        !applied.underStyleSheet || wanted == DefaultTextColor(state)
            ? QString()
            : QStringLiteral("%1:enabled { color: %2; }")
                  .arg(QLatin1String(widget->metaObject()->className()), wanted.name());
    if (widget->styleSheet() != sheet) {
        widget->setStyleSheet(sheet);
    }
}

// Measuring is the dearest part of a colour request, and a control is drawn far more often
// than its text, font or size change.
QFont FittedFontOf(CWndState& state, const QFont& font) {
    QWidget* widget = state.widget;
    const QString text = ShownText(widget);
    const std::optional<FittedFontMemo>& memo = state.fittedFont;
    if (!memo || memo->text != text || memo->font != font || memo->size != widget->size()) {
        state.fittedFont = FittedFontMemo{text, font, widget->size(), FittedFont(widget, font)};
    }
    return state.fittedFont->fitted;
}

// For start-up benchmarks: with QUILLMERE_REPORT_FIRST_PAINT set, the end of the dialog's first
// paint (once the whole window is drawn and handed to the window system) goes to standard
// error as "first paint: NS" on the monotonic clock.
void ReportFirstPaintIfAsked() {
    static bool pending = std::getenv("QUILLMERE_REPORT_FIRST_PAINT") != nullptr;
    if (!pending) {
        return;
    }
    pending = false;
    QTimer::singleShot(0, [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::fprintf(stderr, "first paint: %lld\n",
                     static_cast<long long>(std::chrono::nanoseconds(now).count()));
    });
}

}  // namespace

DialogWidget::DialogWidget(CDialog* dialog) : m_dialog(dialog) {
    qApp->installEventFilter(this);
}

DialogWidget::~DialogWidget() {
    qApp->removeEventFilter(this);
}

void DialogWidget::timerEvent(QTimerEvent* event) {
    const CWndState& state = CWndState::Of(*m_dialog);
    for (const auto& [id, qtTimer] : state.qtTimerById) {
        if (qtTimer == event->timerId()) {
            AfxMessage message{AfxMessageKind::Timer};
            message.timerId = id;
            m_dialog->WindowProc(message);
            return;
        }
    }
}

void DialogWidget::closeEvent(QCloseEvent* event) {
    // The caption's close button is the Cancel command; the dialog ends itself.
    event->ignore();
    SendCommand(m_dialog, IDCANCEL);
}

void DialogWidget::showEvent(QShowEvent* event) {
    // Each control takes its colours and fitted font before its first paint: applied during
    // that paint, they would ask for another, and the group boxes behind repaint with each.
    if (!event->spontaneous()) {
        RequestControlColor(m_dialog, m_dialog);
        for (const auto& control : CWndState::Of(*m_dialog).controls) {
            RequestControlColor(m_dialog, control.get());
        }
    }
    QWidget::showEvent(event);
}

CWnd* DialogWidget::WindowOfWidget(QObject* object) const {
    if (object == this) {
        return m_dialog;
    }
    for (const auto& control : CWndState::Of(*m_dialog).controls) {
        if (control->State()->widget == object) {
            return control.get();
        }
    }
    return nullptr;
}

bool DialogWidget::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint) {
        if (watched == this) {
            ReportFirstPaintIfAsked();
        }
        if (CWnd* window = WindowOfWidget(watched)) {
            g_painting = true;
            RequestControlColor(m_dialog, window);
            g_painting = false;
        }
    } else if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* target = static_cast<QWidget*>(watched);
        if (target->window() == this) {
            return HandleDialogKey(target, static_cast<QKeyEvent*>(event));
        }
    }
    return false;
}

bool DialogWidget::HandleDialogKey(QWidget* target, QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A focused push button takes Enter as its press; elsewhere Enter is OK, since the
            // dialog has no default button.
            if (auto* button = qobject_cast<QPushButton*>(target)) {
                button->click();
            } else {
                SendCommand(m_dialog, IDOK);
            }
            return true;
        case Qt::Key_Escape:
            SendCommand(m_dialog, IDCANCEL);
            return true;
        default:
            return false;
    }
}

void RequestControlColor(CDialog* dialog, CWnd* window) {
    CWndState& state = CWndState::Of(*window);
    CDC dc;
    AfxMessage message{AfxMessageKind::CtlColor};
    message.dc = &dc;
    message.control = window;
    message.colorKind = ColorKindOf(state.kind);
    dialog->WindowProc(message);

    QWidget* widget = state.widget;
    if (widget == nullptr) {
        return;
    }
    QFont font = CWndState::Of(*dialog).dialogFont;
    if (const CFont* selected = dc.GetCurrentFont(); selected != nullptr && selected->IsCreated()) {
        font = QFont(FromWide(selected->FaceName()));
        font.setPixelSize(selected->Height());
    }
    state.lastDraw = {true, dc.GetTextColor(), font.family(), font, font.pixelSize(), message.brush,
                      false};
    if (state.kind == ControlKind::Dialog) {
        return;  // the dialog draws no text; its colours would only spill into the controls
    }
    ApplyTextColor(state, dc.GetTextColor());
    // Where the stand-in face is wider than the original, this one control's text is condensed.
    const QFont fitted = FittedFontOf(state, font);
    state.lastDraw.condensed = fitted != font;
    if (widget->font() != fitted) {
        g_looksChangedWhilePainting += g_painting ? 1 : 0;
        widget->setFont(fitted);
    }
}

void SendCommand(CDialog* dialog, int id) {
    AfxMessage message{AfxMessageKind::Command};
    message.id = id;
    dialog->WindowProc(message);
}

int LooksChangedWhilePainting() {
    return g_looksChangedWhilePainting;
}
