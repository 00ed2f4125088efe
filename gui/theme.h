#pragma once
// The panel's dark look, the same whatever the system appearance. The toolkit's own style draws the
// outlines of boxes, buttons and fields a shade darker than the window, which on a dark window is
// nearly invisible (about 1.2:1); this style draws them again in a colour that stands out at least
// 3:1 from what is around them, and the keyboard focus in the accent colour.
#include <QColor>
#include <QPalette>

class QApplication;

namespace gui {

// The window background, the fields' background, and the colours drawn on them.
inline const QColor kWindowColour(45, 45, 48);
inline const QColor kBaseColour(30, 30, 32);
inline const QColor kTextColour(225, 225, 225);
inline const QColor kPlaceholderColour(140, 140, 140);
// The text of disabled controls: dimmer than the text, still 3:1 against the window, the fields
// and the face the style draws for a button, which is lighter than the window.
inline const QColor kDisabledTextColour(150, 150, 150);
inline const QColor kAccentColour(42, 130, 218);
// Outlines of check boxes, radio buttons, fields, buttons and the log view.
inline const QColor kOutlineColour(132, 132, 138);

void applyDarkTheme(QApplication& app);
// The palette applyDarkTheme sets.
QPalette darkPalette();

// The WCAG 2 contrast ratio of two colours (1 to 21), from their relative luminance.
double contrastRatio(const QColor& a, const QColor& b);

}  // namespace gui
