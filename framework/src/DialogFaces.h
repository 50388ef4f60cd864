#pragma once
// The faces that stand in for a template's font, and the dialog manager's base units.

#include <QFont>
#include <QString>

#include "framework/DialogTemplate.h"

// The average width of the 52 letters, rounded, and the font's height: what dialog units are
// measured in.
DialogBaseUnits BaseUnitsOf(const QFont& font);

// The face to draw a template's font with. The classic dialog faces are not on this system;
// DejaVu Sans Condensed stands in for them, or, where it is not installed, the sans-serif face
// whose base units come closest to theirs (this is said once, in one line on standard error).
QString SubstituteFace(const QString& face);

// That one line, once it has been said; empty while DejaVu Sans Condensed stands in.
QString StandInFaceNotice();
