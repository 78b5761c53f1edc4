#include "platform/Browser.h"

#include "platform/MessageBox.h"

#include <QDesktopServices>
#include <QUrl>

namespace Browser {

bool isWebAddress(const QString& address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    return url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty();
}

bool open(QWidget* parent, const QString& address)
{
    if (!isWebAddress(address)) {
        const QString shown = address.isEmpty() ? QStringLiteral("（空）") : address;
        MessageBox::notice(parent, QStringLiteral("无法打开网页：地址“%1”不是有效的网址。\r\n\r\n"
                                                  "请等待最新版本信息获取完成后再试。")
                                       .arg(shown));
        return false;
    }
    // The result is not reported: a browser that fails to open says so itself.
    QDesktopServices::openUrl(QUrl(address.trimmed(), QUrl::StrictMode));
    return true;
}

} // namespace Browser
