#pragma once

class QPainter;
class QRect;
class QWidget;

namespace FocusRing {

// A dotted frame in the widget's text colour just inside rect: visible on any background, unlike
// the faint tint some styles use.
void paint(QPainter& painter, const QWidget& widget, const QRect& rect);

} // namespace FocusRing
