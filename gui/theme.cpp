/*
 * Sets the application's look in two parts that applyDarkTheme installs together: a proxy over
 * Qt's Fusion style and a fixed palette. The proxy lets Fusion paint each primitive, then strokes
 * an outline on top for check boxes, radio buttons, frames and push buttons, choosing the colour
 * from the enabled and focus flags in the style option. The palette supplies the fills and text
 * that Fusion itself paints with. Apart from these, contrastRatio measures two colours through
 * luminance and channel, and no drawing here depends on it.
 */
#include "theme.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace gui {
namespace {

const QColor kDisabledOutline(88, 88, 94);

class ContrastStyle : public QProxyStyle {
 public:
  ContrastStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // Fusion paints first, since its own fill and outline would otherwise cover the stroke.
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    switch (element) {
      case PE_IndicatorCheckBox:
        // The half-pixel inset centres a one-pixel pen on the outermost pixels: a box from 0 to 16
        // is stroked along 0.5 to 15.5, so the line covers 0 to 1 and is neither blurred nor
        // clipped.
        stroke(painter, option, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 1.5, false);
        break;
      case PE_IndicatorRadioButton:
        stroke(painter, option, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 0, true);
        break;
      case PE_FrameLineEdit:
      case PE_Frame:
        // Fields and the log: the focus, which the log otherwise does not show at all, in the accent.
        stroke(painter, option, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 2, false,
               option->state & State_HasFocus);
        break;
      case PE_PanelButtonCommand:
        stroke(painter, option, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 2, false);
        break;
      default:
        break;
    }
  }

  // A frame two pixels wide around scrolling views (the log), so that the focus frame shows whole
  // beside the view's content.
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    // The cast gives null for a null widget as well, so such a query gets Fusion's width.
    if (metric == PM_DefaultFrameWidth && qobject_cast<const QAbstractScrollArea*>(widget) != nullptr)
      return 2;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

 private:
  static void stroke(QPainter* painter, const QStyleOption* option, const QRectF& rect, qreal radius,
                     bool round, bool focus = false) {
    const bool enabled = option->state & State_Enabled;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(focus && enabled ? kAccentColour
                         : enabled        ? kOutlineColour
                                          : kDisabledOutline,
                         focus ? 2.0 : 1.0));
    // A two-pixel pen needs another half pixel: its centre line lies 1 from the edge and it covers
    // 0 to 2, exactly the frame width pixelMetric reserves.
    const QRectF r = focus ? rect.adjusted(0.5, 0.5, -0.5, -0.5) : rect;
    if (round) {
      painter->drawEllipse(r);
    } else {
      painter->drawRoundedRect(r, radius, radius);
    }
    painter->restore();
  }
};

// Undoes the sRGB transfer curve for one 0 to 255 component. Values up to 10 take the linear
// branch (10/255 = 0.0392), 11 and above the power curve; 255 gives 1.
double channel(int value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

}  // namespace

QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, kWindowColour);
  p.setColor(QPalette::WindowText, kTextColour);
  p.setColor(QPalette::Base, kBaseColour);
  p.setColor(QPalette::AlternateBase, kWindowColour);
  p.setColor(QPalette::ToolTipBase, kBaseColour);
  p.setColor(QPalette::ToolTipText, kTextColour);
  p.setColor(QPalette::PlaceholderText, kPlaceholderColour);
  p.setColor(QPalette::Text, kTextColour);
  p.setColor(QPalette::Button, kWindowColour);
  p.setColor(QPalette::ButtonText, kTextColour);
  p.setColor(QPalette::BrightText, Qt::red);
  p.setColor(QPalette::Link, kAccentColour);
  p.setColor(QPalette::Highlight, kAccentColour);
  p.setColor(QPalette::HighlightedText, Qt::black);
  p.setColor(QPalette::Light, QColor(70, 70, 74));
  p.setColor(QPalette::Midlight, QColor(60, 60, 64));
  p.setColor(QPalette::Mid, QColor(40, 40, 42));
  p.setColor(QPalette::Dark, QColor(25, 25, 27));
  p.setColor(QPalette::Shadow, Qt::black);
  // Must follow the calls above: setColor without a group writes all groups, so it would overwrite
  // these disabled entries.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, kDisabledTextColour);
  }
  // Left to the toolkit, a disabled field's placeholder is the text at half strength.
  p.setColor(QPalette::Disabled, QPalette::PlaceholderText, kDisabledTextColour);
  p.setColor(QPalette::Disabled, QPalette::Base, kWindowColour);
  return p;
}

void applyDarkTheme(QApplication& app) {
  // The application takes ownership of the style.
  app.setStyle(new ContrastStyle());
  app.setPalette(darkPalette());
}

double contrastRatio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  // Ordering by luminance makes the arguments interchangeable. Black and white give 1.05 / 0.05 =
  // 21, equal colours 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace gui
