#pragma once
// Drives a dialog through its real widgets, the way a user would, for tests: clicks, typing,
// keys, timers, message boxes, and what each control last drew with.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/Dialog.h"
#include "framework/DialogTemplate.h"

enum class ControlType { Static, Edit, ReadOnlyEdit, ComboBox, PushButton, GroupBox };

struct ControlInfo {
    int id;
    ControlType type;
    std::wstring text;
    int x, y, width, height;  // pixels, in the dialog's client area
    bool enabled;
    bool visible;
    bool tabStop;
    bool textFits;  // the whole text shows, unclipped, in the control's font now
    std::wstring accessibleName;
};

struct ScreenSettings {
    int dotsPerInch;          // logical, as fonts are sized by
    double devicePixelRatio;  // the scale factor from layout pixels to the screen's
};

struct DrawnLook {
    bool drawn;
    COLORREF textColor;
    std::wstring fontFace;      // the face the control was given
    std::wstring resolvedFace;  // the face the font system found for it
    int fontPixelHeight;
    bool defaultBrush;
    bool condensed;  // drawn in its font condensed to fit the control
};

enum class DriverKey { Enter, Escape, Tab, BackTab, Space };

// An open message box, handed to the test while the box's own loop runs.
class CMessageBoxView {
  public:
    std::wstring Text() const;
    std::wstring Caption() const;
    std::vector<std::wstring> Buttons() const;
    bool HasIcon() const;
    bool IsModal() const;
    bool IsShown() const;
    // True while the window system sends the keyboard to the box.
    bool HasKeyboardFocus() const;
    // The pixel sizes of the fonts of the box's text and of the box itself (its buttons).
    int TextFontPixelSize() const;
    int FontPixelSize() const;
    void ClickOk();

  private:
    friend class CDialogDriver;
    explicit CMessageBoxView(void* box) : m_box(box) {}
    void* m_box;
};

class CDialogDriver {
  public:
    // Creates the dialog's window from its template, initialises and shows it, as the modal
    // run does, but returns at once.
    explicit CDialogDriver(CDialog& dialog);
    ~CDialogDriver();
    CDialogDriver(const CDialogDriver&) = delete;
    CDialogDriver& operator=(const CDialogDriver&) = delete;

    bool IsOpen() const;
    int EndCode() const;
    HWND Handle() const;

    // A mouse click on the control; returns when its handler has returned.
    void Click(int id);
    // Gives the control the focus, selects its text and types over it.
    void Type(int id, const std::wstring& text);
    // Sets the text as the program would, for texts a keyboard cannot type.
    void SetText(int id, const std::wstring& text);
    void Focus(int id);
    void PressKey(DriverKey key);

    std::wstring Text(int id) const;
    bool IsEnabled(int id) const;
    int FocusedId() const;  // 0 when no control has the focus
    std::vector<ControlInfo> Controls() const;
    std::vector<std::wstring> ComboItems(int id) const;
    DialogBaseUnits BaseUnits() const;
    std::wstring Caption() const;
    int ClientWidth() const;
    int ClientHeight() const;
    // The dialog's window as the window system knows it (an X window id, say).
    std::uintptr_t NativeWindowId() const;
    bool HasIcon() const;
    // The pixels of the window's icon, drawn at this size, that let what lies behind show
    // (alpha 0); -1 without an icon.
    int IconTransparentPixels(int size) const;

    // Lets the event loop run: timers tick, posted calls arrive.
    void RunFor(int milliseconds);
    bool RunUntil(const std::function<bool()>& condition, int timeoutMilliseconds = 5000);

    // Lets the event loop run until a timer of this period, started now, has fired `ticks`
    // times: by then any timer of that period or shorter that still runs has fired as well.
    bool RunTimerPeriods(UINT periodMilliseconds, int ticks, int timeoutMilliseconds = 5000);
    // Lets every call that other threads have posted to the dialog's thread so far arrive: a
    // marker posted now comes after them. False when the marker did not arrive in time.
    bool RunPostedCalls(int timeoutMilliseconds = 5000);

    // Delivers one timer message now, as the timer would.
    void DeliverTimer(UINT_PTR id);
    // Lets the event loop wait for events (not poll) until the control shows the text.
    bool WaitForText(int id, const std::wstring& text, int timeoutMilliseconds = 5000);
    // For soaks and benchmarks: the window system's Sleep returns at once.
    static void SkipSleeps(bool skip);

    bool TimerRunning(UINT_PTR id) const;
    UINT TimerPeriod(UINT_PTR id) const;           // as the window system took it
    UINT TimerRequestedPeriod(UINT_PTR id) const;  // as the program asked for it

    // Draws the control now, and what it last drew with.
    void Redraw(int id);
    DrawnLook LastDrawn(int id) const;
    // The stretch of the font the control has now (100 for its width as the face has it), and
    // whether its text would fit in that font at another stretch.
    int FontStretch(int id) const;
    bool TextFitsAtStretch(int id, int stretch) const;
    // How many condensed fonts fitting texts to their controls has measured in this process.
    static int CondensedFontsMeasured();
    // How often a control's colours or font changed while it painted, in this process.
    static int LooksChangedWhilePainting();
    // The colour the control's text shows in now: greyed while it is disabled.
    COLORREF ShownTextColor(int id) const;
    // The rightmost column of the control, drawn now, that differs from its background.
    int InkRight(int id) const;
    // Whether the control, drawn now, has pixels of about this colour.
    bool DrawsInColor(int id, COLORREF color) const;
    // The style sheet of the whole application, as a user's -stylesheet option gives it.
    static void SetApplicationStyleSheet(const std::string& sheet);

    // Every message box that opens while the driver lives goes to the handler, inside the
    // box's own loop. Without a handler a box is recorded and closed at once.
    void OnMessageBox(std::function<void(CMessageBoxView&)> handler);
    const std::vector<std::wstring>& MessageBoxTexts() const;
    int OpenMessageBoxCount() const;

    static ScreenSettings Screen();
    // The face that stands in for the classic dialog faces, and what the framework said when it
    // had to pick one other than DejaVu Sans Condensed (empty when it did not).
    static std::wstring StandInFace();
    static std::wstring StandInFaceNotice();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
