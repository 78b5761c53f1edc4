#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace Browser {

// The address as a browser reads it: blanks around it dropped, characters that an address may not
// hold as they are (a blank, "|", "{", Chinese text) percent-encoded. An empty QUrl unless it is an
// http or https address with a host: no other scheme is ever handed on.
QUrl webAddress(const QString& address);

// True when webAddress() accepts the address.
bool isWebAddress(const QString& address);

// Hands an http(s) address to the user's default browser (QDesktopServices, so tests can
// catch it with QDesktopServices::setUrlHandler). Anything else gets a message instead.
bool open(QWidget* parent, const QString& address);

} // namespace Browser
