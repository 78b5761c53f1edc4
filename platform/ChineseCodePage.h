#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// Text in the Chinese ANSI code page, GB18030. Qt converts it through ICU, which a minimal Windows
// build of Qt does not carry; there the system converts it (code page 54936, or 936 (GBK), its
// common part, on systems that lack 54936).
namespace ChineseCodePage {

QString decode(QByteArrayView bytes);
QByteArray encode(QStringView text);

} // namespace ChineseCodePage
