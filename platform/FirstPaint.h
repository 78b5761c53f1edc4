#pragma once

#include <functional>

class QWidget;

// Calls back once, right after a window's first paint has been handled: the moment a person sees
// the window. Work that can wait (emptying a folder, measuring the start) goes there, so that it
// takes nothing from the start itself.
namespace FirstPaint {

void then(QWidget* window, std::function<void()> callback);

} // namespace FirstPaint
