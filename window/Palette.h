#pragma once
// The colours of the window's texts and fields, by the names its rules use.

#include <QColor>

namespace palette {
inline const QColor Red(255, 0, 0);
inline const QColor Green(0, 255, 0);
inline const QColor Lime(0, 255, 0);
inline const QColor Yellow(255, 255, 0);
inline const QColor Aqua(0, 255, 255);
inline const QColor Grey(128, 128, 128);
inline const QColor Black(0, 0, 0);
inline const QColor White(255, 255, 255);
} // namespace palette
