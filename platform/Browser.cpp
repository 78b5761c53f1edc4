#include "platform/Browser.h"

#include "platform/MessageBox.h"

#include <QDesktopServices>

namespace Browser {

QUrl webAddress(const QString& address)
{
    // Tolerant, as a browser's address bar is: a valid address that merely holds a blank or a
    // brace must not be turned away.
    const QUrl url(address.trimmed(), QUrl::TolerantMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
        return {};
    return url;
}

bool isWebAddress(const QString& address)
{
    return !webAddress(address).isEmpty();
}

bool open(QWidget* parent, const QString& address)
{
    const QUrl url = webAddress(address);
    if (url.isEmpty()) {
        const QString shown = address.isEmpty() ? QStringLiteral("（空）") : address;
        MessageBox::notice(parent,
                           QStringLiteral("无法打开网页：地址“%1”不是 http 或 https 网址。").arg(shown));
        return false;
    }
    // The result is not reported: a browser that fails to open says so itself.
    QDesktopServices::openUrl(url);
    return true;
}

} // namespace Browser
