#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

// Records the addresses handed to the browser instead of starting one: register it with
// QDesktopServices::setUrlHandler(scheme, &catcher, "open").
class BrowserCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};
