#include "framework/src/TextFitting.h"

#include <QComboBox>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>

namespace {

// The narrowest a text is condensed to: half the width of a face of normal width (a font's
// stretch is a percentage of that, whatever the face's own).
constexpr int kLeastStretch = 50;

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

bool Fits(const QSizeF& extent, const QRectF& room) {
    return extent.width() <= room.width() && extent.height() <= room.height();
}

// Condensing narrows a line; it helps the height only of a text that wraps.
bool FitsAcross(const QWidget* control, const QFont& font, const QRectF& room) {
    const QSizeF extent = TextExtent(control, font);
    return IsWrapping(control) ? Fits(extent, room) : extent.width() <= room.width();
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
    QString visible = text;
    while (visible.endsWith(QLatin1Char(' '))) {
        visible.chop(1);
    }
    const qreal width =
        std::max(metrics.horizontalAdvance(visible), metrics.boundingRect(visible).right());
    return {width, metrics.height()};
}

bool TextFits(const QWidget* control) {
    return Fits(TextExtent(control, control->font()), TextRoom(control));
}

QFont FittedFont(const QWidget* control, const QFont& font) {
    const QRectF room = TextRoom(control);
    if (!IsCondensable(control) || FitsAcross(control, font, room)) {
        return font;
    }
    // The widest stretch that fits, found by halving: the width grows with the stretch.
    QFont condensed = font;
    int fitting = kLeastStretch;
    for (int low = kLeastStretch + 1, high = 100; low <= high;) {
        const int middle = (low + high) / 2;
        condensed.setStretch(middle);
        if (FitsAcross(control, condensed, room)) {
            fitting = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    condensed.setStretch(fitting);
    return condensed;
}
