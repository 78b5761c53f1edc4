#pragma once

#include <QRect>

// Layouts are given in twips: 15 twips make one pixel at 96 dots per inch.
namespace Twips {

constexpr int perPixel = 15;

constexpr int toPx(int twips)
{
    return twips / perPixel;
}

constexpr QRect rect(int left, int top, int width, int height)
{
    return QRect(toPx(left), toPx(top), toPx(width), toPx(height));
}

} // namespace Twips
