#pragma once

#include <QString>

class QWidget;

namespace Browser {

// True for an absolute http or https address with a host: the only kind handed to the browser.
bool isWebAddress(const QString& address);

// Hands an http(s) address to the user's default browser (QDesktopServices, so tests can
// catch it with QDesktopServices::setUrlHandler). Anything else gets a clear message instead.
bool open(QWidget* parent, const QString& address);

} // namespace Browser
