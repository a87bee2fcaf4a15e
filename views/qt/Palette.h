#pragma once
// The form's fonts and colours in Qt's terms.

#include "station/Form.h"

#include <QColor>
#include <QFont>

QFont QtFont(const ui::Font& font);
// `own`: the colour the control has of itself.
QColor QtColour(const ui::Colour& colour, const QColor& own);
