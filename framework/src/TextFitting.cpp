#include "framework/src/TextFitting.h"

#include <QComboBox>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleOption>
#include <algorithm>
#include <cmath>

namespace {

// The narrowest a text is condensed to: half the width of a face of normal width (a font's
// stretch is a percentage of that, whatever the face's own).
constexpr int kLeastStretch = 50;

int g_condensedFontsMeasured = 0;

// The stretch the face has as it is, by its OS/2 width class: a condensed face is narrower than
// 100 before any stretch is asked of it. 100 where the face does not say.
int OwnStretch(const QFont& font) {
    constexpr int kStretchOfWidthClass[] = {50, 62, 75, 87, 100, 112, 125, 150, 200};
    const QByteArray os2 = QRawFont::fromFont(font).fontTable("OS/2");
    if (os2.size() < 8) {
        return 100;
    }
    const int widthClass =
        static_cast<unsigned char>(os2[6]) << 8 | static_cast<unsigned char>(os2[7]);
    return widthClass >= 1 && widthClass <= 9 ? kStretchOfWidthClass[widthClass - 1] : 100;
}

const QLineEdit* FieldOf(const QWidget* control) {
    if (const auto* combo = qobject_cast<const QComboBox*>(control)) {
        return combo->lineEdit();
    }
    return qobject_cast<const QLineEdit*>(control);
}

QRectF FieldRoom(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->contentsRect();
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    option.state |= QStyle::State_Sunken;
    QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    room = room.marginsRemoved(edit->textMargins());
    // A line edit keeps two pixels clear on either side of its text.
    constexpr int kFieldMargin = 2;
    return QRectF(room.adjusted(kFieldMargin, 0, -kFieldMargin, 0));
}

QRectF ButtonRoom(const QPushButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.features = button->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
    if (button->isDefault()) {
        option.features |= QStyleOptionButton::DefaultButton;
    }
    if (button->autoDefault()) {
        option.features |= QStyleOptionButton::AutoDefaultButton;
    }
    return QRectF(button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button));
}

// The title starts where the style puts it and may run until as far from the right edge.
QRectF TitleRoom(const QGroupBox* box) {
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.lineWidth = 1;
    option.textAlignment = box->alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    const QRect title =
        box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    return QRectF(title.left(), title.top(), box->width() - 2 * title.left(), title.height());
}

bool IsWrapping(const QWidget* control) {
    const auto* label = qobject_cast<const QLabel*>(control);
    return label != nullptr && label->wordWrap();
}

bool IsCondensable(const QWidget* control) {
    return qobject_cast<const QLabel*>(control) != nullptr ||
           qobject_cast<const QPushButton*>(control) != nullptr ||
           qobject_cast<const QGroupBox*>(control) != nullptr;
}

QString VisiblePart(const QString& text) {
    QString visible = text;
    while (visible.endsWith(QLatin1Char(' '))) {
        visible.chop(1);
    }
    return visible;
}

bool Fits(const QSizeF& extent, const QRectF& room) {
    return extent.width() <= room.width() && extent.height() <= room.height();
}

// Condensing narrows a line; it helps the height only of a text that wraps. A line whose
// advance is already too wide cannot fit, and its ink (which needs its glyphs' outlines) is then
// not measured. The line's width, as far as it was measured, is kept: the next stretch to try is
// foreseen from it.
struct Fitting {
    bool fits = false;
    qreal width = 0;  // the advance, or the ink where that reaches further; 0 for a text that wraps
};

Fitting FitsAcross(const QWidget* control, const QFont& font, const QRectF& room) {
    if (IsWrapping(control)) {
        return {Fits(TextExtent(control, font), room), 0};
    }
    const QString visible = VisiblePart(ShownText(control));
    const QFontMetricsF metrics(font, control);
    const qreal advance = metrics.horizontalAdvance(visible);
    if (advance > room.width()) {
        return {false, advance};
    }
    const qreal width = std::max(advance, metrics.boundingRect(visible).right());
    return {width <= room.width(), width};
}

// The next stretch to try, from `low` to `high`: where the line's width, which grows about in
// proportion to the stretch, meets the room, judged from the stretch last tried; the middle
// for a text that wraps, and once foreseeing has had its few tries.
int NextStretch(int low, int high, int tried, const Fitting& fitting, const QRectF& room,
                int triedBefore) {
    constexpr int kMostForeseen = 3;
    if (fitting.width <= 0 || triedBefore >= kMostForeseen) {
        return (low + high) / 2;
    }
    // Widths come in whole pixels or near them, so the nearest stretch is the likelier answer.
    return std::clamp(static_cast<int>(std::lround(tried * room.width() / fitting.width)), low,
                      high);
}

}  // namespace

QString ShownText(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control)) {
        return label->text();
    }
    if (const auto* button = qobject_cast<const QPushButton*>(control)) {
        return button->text();
    }
    if (const auto* box = qobject_cast<const QGroupBox*>(control)) {
        return box->title();
    }
    if (const QLineEdit* field = FieldOf(control)) {
        return field->text();
    }
    return {};
}

QRectF TextRoom(const QWidget* control) {
    if (const auto* button = qobject_cast<const QPushButton*>(control)) {
        return ButtonRoom(button);
    }
    if (const auto* box = qobject_cast<const QGroupBox*>(control)) {
        return TitleRoom(box);
    }
    if (const QLineEdit* field = FieldOf(control)) {
        return FieldRoom(field);
    }
    return QRectF(control->contentsRect());
}

QSizeF TextExtent(const QWidget* control, const QFont& font) {
    const QString text = ShownText(control);
    if (text.isEmpty()) {
        return {};
    }
    const QFontMetricsF metrics(font, control);
    if (IsWrapping(control)) {
        const QRectF room = TextRoom(control);
        return metrics
            .boundingRect(QRectF(0, 0, room.width(), 1e6), Qt::AlignLeft | Qt::TextWordWrap, text)
            .size();
    }
    // The advance up to the last visible character, or its ink where that reaches further.
    const QString visible = VisiblePart(text);
    const qreal width =
        std::max(metrics.horizontalAdvance(visible), metrics.boundingRect(visible).right());
    return {width, metrics.height()};
}

bool TextFits(const QWidget* control) {
    return Fits(TextExtent(control, control->font()), TextRoom(control));
}

QFont FittedFont(const QWidget* control, const QFont& font) {
    const QRectF room = TextRoom(control);
    if (!IsCondensable(control)) {
        return font;
    }
    const Fitting asItIs = FitsAcross(control, font, room);
    if (asItIs.fits) {
        return font;
    }
    // The widest stretch that fits: the width grows with the stretch. Each stretch tried loads a
    // font of its own, so each is foreseen from the width at the one before, the first from the
    // width the text has in the face as it is.
    QFont condensed = font;
    int low = kLeastStretch + 1;
    int high = 100;
    int widest = kLeastStretch;
    int tried = NextStretch(low, high, OwnStretch(font), asItIs, room, 0);
    for (int count = 1; low <= high; ++count) {
        condensed.setStretch(tried);
        ++g_condensedFontsMeasured;
        const Fitting fitting = FitsAcross(control, condensed, room);
        if (fitting.fits) {
            widest = tried;
            low = tried + 1;
        } else {
            high = tried - 1;
        }
        tried = NextStretch(low, high, tried, fitting, room, count);
    }
    condensed.setStretch(widest);
    return condensed;
}

int CondensedFontsMeasured() {
    return g_condensedFontsMeasured;
}
