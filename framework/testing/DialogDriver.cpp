/*
 * Drives a live dialog from code: it sends mouse clicks, keys and timer messages, turns the event
 * loop, and reads back what the widgets show. A control id leads through the dialog's CWndState to
 * the control's CWnd and from there to its Qt widget, so answers come from the real widgets and
 * the state kept beside them. The constructor hooks message boxes before it creates the dialog,
 * and the destructor unhooks them before it destroys it. Nothing here runs the loop in the
 * background: timers and posted calls arrive while one of the waiting methods, or another call
 * that processes events, is running.
 */
#include "framework/testing/DialogDriver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "framework/DC.h"
#include "framework/src/ApplicationHost.h"
#include "framework/src/DialogFaces.h"
#include "framework/src/DialogWidget.h"
#include "framework/src/MessageBoxes.h"
#include "framework/src/Sleeping.h"
#include "framework/src/TextFitting.h"
#include "framework/src/WideText.h"
#include "framework/src/WndState.h"

namespace {

// The control type as the real widget tells it, not as the template asked for it.
ControlType TypeOfWidget(const QWidget* widget) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        return edit->isReadOnly() ? ControlType::ReadOnlyEdit : ControlType::Edit;
    }
    // A combo box is matched as a whole, so its inner line edit does not make it an Edit.
    if (qobject_cast<const QComboBox*>(widget)) {
        return ControlType::ComboBox;
    }
    if (qobject_cast<const QPushButton*>(widget)) {
        return ControlType::PushButton;
    }
    if (widget->inherits("QGroupBox")) {
        return ControlType::GroupBox;
    }
    // Whatever matched none of the classes above is reported as Static, not just labels.
    return ControlType::Static;
}

// The cast is unchecked, so the pointer must have gone in as a QMessageBox*, as the hook in
// CDialogDriver's constructor passes it.
QMessageBox* BoxOf(void* box) {
    return static_cast<QMessageBox*>(box);
}

}  // namespace

struct CDialogDriver::Impl {
    // Held by reference: the dialog must outlive the driver, whose destructor still calls it.
    CDialog& dialog;
    std::function<void(CMessageBoxView&)> boxHandler;
    std::vector<std::wstring> boxTexts;

    QWidget* Widget(int id) const {
        CWnd* control = CWndState::Of(dialog).Control(id);
        // The widget is kept in a QPointer, so this gives null both for an unknown id and for a
        // control whose widget has been destroyed.
        return control != nullptr ? CWndState::Of(*control).widget.data() : nullptr;
    }
    CWnd* Control(int id) const { return CWndState::Of(dialog).Control(id); }
    // The widget that takes keys for a control: a combo box's field.
    QWidget* InputWidget(int id) const {
        QWidget* widget = Widget(id);
        // A combo box without an editable field has no line edit; it then takes the keys itself.
        if (auto* combo = qobject_cast<QComboBox*>(widget); combo && combo->lineEdit()) {
            return combo->lineEdit();
        }
        return widget;
    }
};

CDialogDriver::CDialogDriver(CDialog& dialog) : m_impl(new Impl{dialog, {}, {}}) {
    // The hook captures the bare Impl pointer, which stays valid because the destructor clears the
    // hook before m_impl goes. It is set before the dialog is created, so boxes shown during
    // Initialize() are caught too; no handler can be set by then, so those are recorded and
    // answered with OK.
    OpenMessageBoxes::SetShownHook([impl = m_impl.get()](QMessageBox* box) {
        impl->boxTexts.push_back(ToWide(box->text()));
        CMessageBoxView view(box);
        if (impl->boxHandler) {
            impl->boxHandler(view);
        }
        // The handler may have closed or even deleted the box. Looking the pointer up in the list
        // compares addresses without touching the box, so isVisible() is reached only for a box
        // still listed. A box the handler left open gets OK here.
        if (OpenMessageBoxes::All().end() !=
            std::find(OpenMessageBoxes::All().begin(), OpenMessageBoxes::All().end(), box)) {
            if (box->isVisible()) {
                view.ClickOk();
            }
        }
    });
    // Initialize() runs only if creation succeeded, and the wait for the window to appear only if
    // both did. The result of the wait is ignored, so construction goes on even when the window is
    // not exposed in time.
    if (dialog.CreateFromTemplate() && dialog.Initialize()) {
        (void)QTest::qWaitForWindowExposed(CWndState::Of(dialog).widget.data());
    }
}

CDialogDriver::~CDialogDriver() {
    // Must come first: a box shown while the dialog is being destroyed would otherwise call into
    // this driver.
    OpenMessageBoxes::SetShownHook(nullptr);
    m_impl->dialog.DestroyDialogWindow();
    // Delivers events the destruction left queued while m_impl still exists.
    QCoreApplication::processEvents();
}

bool CDialogDriver::IsOpen() const {
    QWidget* widget = CWndState::Of(m_impl->dialog).widget;
    return widget != nullptr && !m_impl->dialog.m_ended;
}

int CDialogDriver::EndCode() const {
    return m_impl->dialog.m_nModalResult;
}

HWND CDialogDriver::Handle() const {
    return m_impl->dialog.GetSafeHwnd();
}

void CDialogDriver::Click(int id) {
    // The click is delivered synchronously at the widget's centre, so the control's click handling
    // runs before this returns. An unknown id does nothing.
    if (QWidget* widget = m_impl->Widget(id)) {
        QTest::mouseClick(widget, Qt::LeftButton);
    }
}

void CDialogDriver::Type(int id, const std::wstring& text) {
    QWidget* input = m_impl->InputWidget(id);
    if (input == nullptr) {
        return;
    }
    Focus(id);
    if (auto* edit = qobject_cast<QLineEdit*>(input)) {
        // Selecting the old text lets the single Delete below remove it all, so the typed text
        // replaces it; an empty text just leaves the field empty.
        edit->selectAll();
    }
    QTest::keyClick(input, Qt::Key_Delete);
    QTest::keyClicks(input, FromWide(text));
}

void CDialogDriver::SetText(int id, const std::wstring& text) {
    if (CWnd* control = m_impl->Control(id)) {
        // Goes through the CWnd as program code would, with no key events and no focus change,
        // unlike Type().
        control->SetWindowText(text.c_str());
    }
}

void CDialogDriver::Focus(int id) {
    if (QWidget* widget = m_impl->Widget(id)) {
        // A widget gets keyboard focus only in the active window, so activation is asked for
        // first; the events processed below let both take effect.
        widget->window()->activateWindow();
        widget->setFocus(Qt::OtherFocusReason);
        QCoreApplication::processEvents();
    }
}

void CDialogDriver::PressKey(DriverKey key) {
    // The focus widget is the application's, so while a message box has the focus the key goes to
    // the box. With no focus at all it goes to the dialog itself.
    QWidget* target = QApplication::focusWidget();
    if (target == nullptr) {
        target = CWndState::Of(m_impl->dialog).widget;
    }
    switch (key) {
        case DriverKey::Enter:
            QTest::keyClick(target, Qt::Key_Return);
            break;
        case DriverKey::Escape:
            QTest::keyClick(target, Qt::Key_Escape);
            break;
        case DriverKey::Tab:
            QTest::keyClick(target, Qt::Key_Tab);
            break;
        case DriverKey::BackTab:
            // Shift+Tab reaches widgets as its own key, Backtab, with Shift held; a plain Tab key
            // with Shift would not be the same event.
            QTest::keyClick(target, Qt::Key_Backtab, Qt::ShiftModifier);
            break;
        case DriverKey::Space:
            QTest::keyClick(target, Qt::Key_Space);
            break;
    }
    QCoreApplication::processEvents();
}

std::wstring CDialogDriver::Text(int id) const {
    CWnd* control = m_impl->Control(id);
    return control != nullptr ? control->GetWindowText() : std::wstring();
}

bool CDialogDriver::IsEnabled(int id) const {
    QWidget* widget = m_impl->Widget(id);
    return widget != nullptr && widget->isEnabled();
}

int CDialogDriver::FocusedId() const {
    QWidget* focused = QApplication::focusWidget();
    for (const auto& control : CWndState::Of(m_impl->dialog).controls) {
        QWidget* widget = CWndState::Of(*control).widget;
        // The focus may sit on a child inside the control, such as a combo box's field, so
        // ancestors count as well. If the focus is outside the controls, the result is 0.
        if (focused != nullptr && (focused == widget || widget->isAncestorOf(focused))) {
            return control->GetDlgCtrlID();
        }
    }
    return 0;
}

std::vector<ControlInfo> CDialogDriver::Controls() const {
    std::vector<ControlInfo> controls;
    for (const auto& control : CWndState::Of(m_impl->dialog).controls) {
        const QWidget* widget = CWndState::Of(*control).widget;
        // The position is relative to the parent, which is the dialog's widget, so x and y are in
        // the dialog's client coordinates.
        const QRect rect = widget->geometry();
        controls.push_back({control->GetDlgCtrlID(), TypeOfWidget(widget), control->GetWindowText(),
                            rect.x(), rect.y(), rect.width(), rect.height(), widget->isEnabled(),
                            widget->isVisible(), (widget->focusPolicy() & Qt::TabFocus) != 0,
                            TextFits(widget), ToWide(widget->accessibleName())});
    }
    return controls;
}

std::vector<std::wstring> CDialogDriver::ComboItems(int id) const {
    std::vector<std::wstring> items;
    if (auto* combo = qobject_cast<QComboBox*>(m_impl->Widget(id))) {
        for (int i = 0; i < combo->count(); ++i) {
            items.push_back(ToWide(combo->itemText(i)));
        }
    }
    return items;
}

DialogBaseUnits CDialogDriver::BaseUnits() const {
    return CWndState::Of(m_impl->dialog).baseUnits;
}

std::wstring CDialogDriver::Caption() const {
    return m_impl->dialog.GetWindowText();
}

int CDialogDriver::ClientWidth() const {
    QWidget* widget = CWndState::Of(m_impl->dialog).widget;
    return widget != nullptr ? widget->width() : 0;
}

int CDialogDriver::ClientHeight() const {
    QWidget* widget = CWndState::Of(m_impl->dialog).widget;
    return widget != nullptr ? widget->height() : 0;
}

std::uintptr_t CDialogDriver::NativeWindowId() const {
    QWidget* widget = CWndState::Of(m_impl->dialog).widget;
    // winId() creates the native window if the widget has none yet, so asking can have that side
    // effect.
    return widget != nullptr ? static_cast<std::uintptr_t>(widget->winId()) : 0;
}

bool CDialogDriver::HasIcon() const {
    QWidget* widget = CWndState::Of(m_impl->dialog).widget;
    return widget != nullptr && !widget->windowIcon().isNull();
}

int CDialogDriver::IconTransparentPixels(int size) const {
    QWidget* widget = CWndState::Of(m_impl->dialog).widget;
    if (widget == nullptr || widget->windowIcon().isNull()) {
        // -1 means there is no icon, which keeps it apart from 0, an icon without fully
        // transparent pixels.
        return -1;
    }
    // The ratio 1.0 asks for real pixels whatever the screen's scaling: size 16 gives at most 16 x
    // 16 = 256 pixels. An icon may supply a smaller image, so the loops use the image's own size.
    const QImage image = widget->windowIcon()
                             .pixmap(QSize(size, size), 1.0)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // Only alpha 0 counts; a half-transparent edge pixel does not.
            transparent += qAlpha(image.pixel(x, y)) == 0 ? 1 : 0;
        }
    }
    return transparent;
}

void CDialogDriver::RunFor(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents,
                                        static_cast<int>(milliseconds - clock.elapsed()));
        // processEvents() returns as soon as the queue is empty, so without this pause the loop
        // would spin at full speed.
        QTest::qSleep(1);
    }
}

bool CDialogDriver::RunUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0, and one that came true in the last pass still counts.
    while (!condition()) {
        if (clock.elapsed() > timeoutMilliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qSleep(1);
    }
    return true;
}

bool CDialogDriver::RunTimerPeriods(UINT periodMilliseconds, int ticks, int timeoutMilliseconds) {
    int fired = 0;
    // The marker shares the event loop with the dialog's timers. Qt emits one timeout for periods
    // missed while the loop was busy, so ticks are deliveries, not elapsed time: with a period of
    // 100 and 3 ticks this returns after the third delivery, about 300 ms when nothing blocks.
    QTimer marker;
    marker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&marker, &QTimer::timeout, [&] { ++fired; });
    marker.start(static_cast<int>(periodMilliseconds));
    return RunUntil([&] { return fired >= ticks; }, timeoutMilliseconds);
}

bool CDialogDriver::RunPostedCalls(int timeoutMilliseconds) {
    // Shared, not a plain local: after a timeout the posted call may still run later, and it then
    // writes to memory its own copy keeps alive.
    auto arrived = std::make_shared<bool>(false);
    if (!PostToGuiThread([arrived] { *arrived = true; })) {
        return false;
    }
    return RunUntil([&] { return *arrived; }, timeoutMilliseconds);
}

void CDialogDriver::DeliverTimer(UINT_PTR id) {
    AfxMessage message{AfxMessageKind::Timer};
    message.timerId = id;
    // Calls the window procedure directly, so the message is handled before this returns, without
    // waiting for a period and without checking here that such a timer is running.
    m_impl->dialog.WindowProc(message);
}

bool CDialogDriver::WaitForText(int id, const std::wstring& text, int timeoutMilliseconds) {
    QElapsedTimer clock;
    clock.start();
    QTimer deadline;  // wakes the wait when nothing else does
    deadline.start(timeoutMilliseconds);
    while (Text(id) != text) {
        if (clock.elapsed() > timeoutMilliseconds) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The leading :: is needed: the bare name would find this member and call it forever.
// LooksChangedWhilePainting, CondensedFontsMeasured and StandInFaceNotice use it for the same
// reason.
void CDialogDriver::SkipSleeps(bool skip) {
    ::SkipSleeps(skip);
}

bool CDialogDriver::TimerRunning(UINT_PTR id) const {
    return CWndState::Of(m_impl->dialog).qtTimerById.count(id) != 0;
}

UINT CDialogDriver::TimerPeriod(UINT_PTR id) const {
    const auto& periods = CWndState::Of(m_impl->dialog).timerPeriodById;
    const auto found = periods.find(id);
    // 0 stands for an id with no entry.
    return found == periods.end() ? 0 : found->second;
}

UINT CDialogDriver::TimerRequestedPeriod(UINT_PTR id) const {
    const auto& periods = CWndState::Of(m_impl->dialog).timerRequestedById;
    const auto found = periods.find(id);
    return found == periods.end() ? 0 : found->second;
}

void CDialogDriver::Redraw(int id) {
    if (QWidget* widget = m_impl->Widget(id)) {
        // repaint() paints a visible widget before it returns, where update() would only queue the
        // painting.
        widget->repaint();
    }
}

DrawnLook CDialogDriver::LastDrawn(int id) const {
    CWnd* control = m_impl->Control(id);
    if (control == nullptr) {
        return {};
    }
    const DrawRecord& record = CWndState::Of(*control).lastDraw;
    // QFontInfo resolves the recorded font to the face really used, which may differ from the face
    // asked for; that costly step is left to this call instead of being done at each drawing.
    return {record.drawn,
            record.textColor,
            ToWide(record.fontFace),
            ToWide(QFontInfo(record.font).family()),
            record.fontPixelHeight,
            record.brush == kDefaultDialogBrush,
            record.condensed};
}

int CDialogDriver::FontStretch(int id) const {
    const QWidget* widget = m_impl->Widget(id);
    const int stretch = widget != nullptr ? widget->font().stretch() : 0;
    // A font with no stretch set reports AnyStretch, which is 0; it is returned as Unstretched,
    // 100. A missing widget also starts at 0 and so gives 100, while a condensed 75 comes back as
    // it is.
    return stretch == QFont::AnyStretch ? QFont::Unstretched : stretch;
}

bool CDialogDriver::TextFitsAtStretch(int id, int stretch) const {
    const QWidget* widget = m_impl->Widget(id);
    if (widget == nullptr) {
        return false;
    }
    // Works on a copy, so the widget's own font stays as it was.
    QFont font = widget->font();
    font.setStretch(stretch);
    const QSizeF extent = TextExtent(widget, font);
    const QRectF room = TextRoom(widget);
    // Both directions must fit: a text of 60 x 13 fails in a room of 58 x 16 although its height
    // fits.
    return extent.width() <= room.width() && extent.height() <= room.height();
}

int CDialogDriver::LooksChangedWhilePainting() {
    return ::LooksChangedWhilePainting();
}

int CDialogDriver::CondensedFontsMeasured() {
    return ::CondensedFontsMeasured();
}

COLORREF CDialogDriver::ShownTextColor(int id) const {
    const CWnd* control = m_impl->Control(id);
    const QWidget* widget = control != nullptr ? CWndState::Of(*control).widget.data() : nullptr;
    if (widget == nullptr) {
        return 0;
    }
    // Read from the palette, not from pixels. The Active group is used for an enabled control even
    // when its window is inactive. The 0 returned for a missing widget is also the value of black.
    const QColor color =
        widget->palette().color(widget->isEnabled() ? QPalette::Active : QPalette::Disabled,
                                TextRoleOf(CWndState::Of(*control).kind));
    return RGB(color.red(), color.green(), color.blue());
}

int CDialogDriver::InkRight(int id) const {
    QWidget* widget = m_impl->Widget(id);
    if (widget == nullptr) {
        return -1;
    }
    const QImage image = widget->grab().toImage();
    const QColor background = widget->palette().color(widget->backgroundRole());
    // The limit is on the sum of the three channel differences. On a background of 240, 240, 240 a
    // pixel of 224, 224, 224 differs by 48 and is skipped, while 223, 223, 223 differs by 51 and
    // counts.
    constexpr int kInk = 48;  // smoothed text fades out; its faintest edge is not counted
    // Columns are scanned from the right, so the first hit is the rightmost ink. Whatever stands
    // out from the background counts, a frame as well as text.
    for (int x = image.width() - 1; x >= 0; --x) {
        for (int y = 0; y < image.height(); ++y) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - background.red()) +
                    std::abs(pixel.green() - background.green()) +
                    std::abs(pixel.blue() - background.blue()) >
                kInk) {
                // On a scaled screen the grabbed image has more pixels than the widget has units,
                // so the column is scaled back: column 151 of a 200-pixel image of a 100-wide
                // widget gives 75.
                return x * widget->width() / image.width();
            }
        }
    }
    return -1;
}

bool CDialogDriver::DrawsInColor(int id, COLORREF color) const {
    QWidget* widget = m_impl->Widget(id);
    if (widget == nullptr) {
        return false;
    }
    // Text is smoothed into its background, so "about" is a little way off in each channel.
    constexpr int kNear = 40;
    // grab() paints the widget afresh into an image, so other windows covering it do not matter.
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Each channel must be less than 40 away: for 255, 0, 0 a pixel of 216, 39, 39 matches
            // and one of 215, 0, 0 does not. Background pixels are tested too, so a colour close
            // to the background matches without any text.
            if (std::abs(pixel.red() - int(GetRValue(color))) < kNear &&
                std::abs(pixel.green() - int(GetGValue(color))) < kNear &&
                std::abs(pixel.blue() - int(GetBValue(color))) < kNear) {
                return true;
            }
        }
    }
    return false;
}

void CDialogDriver::SetApplicationStyleSheet(const std::string& sheet) {
    // Applies to the whole application, not just this dialog, and stays until another sheet is
    // set.
    qApp->setStyleSheet(QString::fromStdString(sheet));
}

void CDialogDriver::OnMessageBox(std::function<void(CMessageBoxView&)> handler) {
    // Replaces the earlier handler; an empty one brings back the plain answer of OK. The view a
    // handler receives is a local of the hook, so it must not be kept after the handler returns.
    m_impl->boxHandler = std::move(handler);
}

const std::vector<std::wstring>& CDialogDriver::MessageBoxTexts() const {
    // A reference to the live list, in the order the boxes were shown: it grows with later boxes
    // and ends with the driver.
    return m_impl->boxTexts;
}

int CDialogDriver::OpenMessageBoxCount() const {
    return static_cast<int>(OpenMessageBoxes::All().size());
}

ScreenSettings CDialogDriver::Screen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return {CDC().GetDeviceCaps(LOGPIXELSY), screen != nullptr ? screen->devicePixelRatio() : 1.0};
}

std::wstring CDialogDriver::StandInFace() {
    return ToWide(SubstituteFace(QStringLiteral("MS Sans Serif")));
}

std::wstring CDialogDriver::StandInFaceNotice() {
    return ToWide(::StandInFaceNotice());
}

std::wstring CMessageBoxView::Text() const {
    return ToWide(BoxOf(m_box)->text());
}

std::wstring CMessageBoxView::Caption() const {
    return ToWide(BoxOf(m_box)->windowTitle());
}

std::vector<std::wstring> CMessageBoxView::Buttons() const {
    std::vector<std::wstring> texts;
    for (const QAbstractButton* button : BoxOf(m_box)->buttons()) {
        texts.push_back(ToWide(button->text()));
    }
    return texts;
}

bool CMessageBoxView::HasIcon() const {
    return BoxOf(m_box)->icon() != QMessageBox::NoIcon;
}

int CMessageBoxView::TextFontPixelSize() const {
    // Qt gives the label holding a message box's text this object name. -1 means no such label was
    // found, or that its font is sized in points, for which pixelSize() also returns -1.
    const auto* label = BoxOf(m_box)->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    return label != nullptr ? label->font().pixelSize() : -1;
}

int CMessageBoxView::FontPixelSize() const {
    return BoxOf(m_box)->font().pixelSize();
}

bool CMessageBoxView::IsModal() const {
    return BoxOf(m_box)->isModal();
}

bool CMessageBoxView::IsShown() const {
    return BoxOf(m_box)->isVisible();
}

bool CMessageBoxView::HasKeyboardFocus() const {
    // The handle is null until the box has a native window. Focus is compared by window, so it
    // does not matter which button inside the box holds it.
    const QWindow* window = BoxOf(m_box)->windowHandle();
    return window != nullptr && QGuiApplication::focusWindow() == window;
}

void CMessageBoxView::ClickOk() {
    // A box without an OK button is left as it is, so a handler has to close such a box some other
    // way.
    if (QAbstractButton* ok = BoxOf(m_box)->button(QMessageBox::Ok)) {
        QTest::mouseClick(ok, Qt::LeftButton);
    }
}
