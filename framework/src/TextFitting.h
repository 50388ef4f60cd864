#pragma once
// Where a control draws its text, how much room the text needs, and the font that makes a
// text too wide for its control fit: the same face, condensed.

#include <QFont>
#include <QRectF>
#include <QWidget>

// The text a control shows: a label's or button's text, a group box's title, an edit's or
// combo box's field.
QString ShownText(const QWidget* control);

// The rectangle the control's style gives its text, in the control's coordinates.
QRectF TextRoom(const QWidget* control);

// The size the control's text takes in the font, laid out as the control lays it out.
QSizeF TextExtent(const QWidget* control, const QFont& font);

bool TextFits(const QWidget* control);

// The font to draw a label's, button's or group box's text with: `font` when the text fits,
// else `font` condensed until it does (or as far as it goes). Other controls keep `font`.
QFont FittedFont(const QWidget* control, const QFont& font);

// How many condensed fonts fitting has measured so far in this process: each is a font loaded
// for its text alone, which start-up pays for.
int CondensedFontsMeasured();
