// Everything a mouse reaches in the main window can be reached and pressed from the keyboard:
// the tab order, Enter on the focused button (in the main window and in a dialog), the
// "[程序更新]" link, and a focus ring that can be seen.
#include "app/Form1.h"
#include "app/Form2.h"
#include "install/Form3.h"
#include "tests/support/BrowserCatcher.h"
#include "tests/support/FakeInstallation.h"
#include "tests/support/ModalAnswerer.h"
#include "tests/support/TestMain.h"
#include "ui/QtChinese.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Runs script once a modal window of type T is up, then closes that window.
template <typename T> bool whenModal(const std::function<void(T&)>& script, bool* ran)
{
    QTimer::singleShot(0, [script, ran] {
        if (!QTest::qWaitFor([] { return qobject_cast<T*>(QApplication::activeModalWidget()) != nullptr; },
                             5000))
            return;
        auto* window = qobject_cast<T*>(QApplication::activeModalWidget());
        *ran = true;
        script(*window);
        window->close();
    });
    return true;
}

int luminance(QRgb pixel)
{
    return (qRed(pixel) * 299 + qGreen(pixel) * 587 + qBlue(pixel) * 114) / 1000;
}

} // namespace

class TestKeyboard : public QObject
{
    Q_OBJECT

    QWidget* control(const char* name) const
    {
        return m_window->findChild<QWidget*>(QString::fromLatin1(name));
    }

    bool focusOn(QWidget* widget)
    {
        widget->setFocus(Qt::TabFocusReason);
        return QTest::qWaitFor([widget] { return QApplication::focusWidget() == widget; }, 2000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(installQtChinese());
        // Nothing answers here: the manifest stays unread.
        qputenv("TQCN_UPDATE_URL", "http://127.0.0.1:9");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &m_browser, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    void init()
    {
        m_browser.opened.clear();
        m_install = std::make_unique<FakeInstallation>();
        m_window = std::make_unique<Form1>(m_install->folder());
        QVERIFY(m_window->load());
        m_window->show();
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    }
    void cleanup()
    {
        m_window.reset();
        m_install.reset();
    }

    void tabReachesTheLinkAfterTheButtons()
    {
        QVERIFY(focusOn(control("Command2")));
        QStringList visited;
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, (QStringList{"Command3", "Command4", "Label11", "Command2"}));
        // And back.
        QVERIFY(focusOn(control("Command2")));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("Label11"));
    }

    void keysPressTheFocusedControl_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("effect");
        const QList<QPair<const char*, int>> keys{
            {"Return", Qt::Key_Return}, {"keypad Enter", Qt::Key_Enter}, {"Space", Qt::Key_Space}};
        for (const auto& [keyName, key] : keys) {
            QTest::addRow("ＴＱ官网, %s", keyName) << "Command3" << key << "browser";
            QTest::addRow("[程序更新], %s", keyName) << "Label11" << key << "notice";
            QTest::addRow("赞助我们, %s", keyName) << "Command4" << key << "sponsor";
        }
        QTest::newRow("更新汉化, Return, then Return on a mirror button")
            << "Command2" << int(Qt::Key_Return) << "mirror";
    }
    void keysPressTheFocusedControl()
    {
        QFETCH(QString, name);
        QFETCH(int, key);
        QFETCH(QString, effect);
        QWidget* target = control(name.toLatin1().constData());
        QVERIFY(focusOn(target));
        ModalAnswerer answerer;
        bool ran = false;
        if (effect == u"sponsor")
            whenModal<Form2>([](Form2&) {}, &ran);
        if (effect == u"mirror") {
            whenModal<Form3>(
                [&](Form3& dialog) {
                    // Return presses the focused mirror button, not the dialog's first button.
                    auto* mirror = dialog.findChild<QPushButton*>(QStringLiteral("Command2"));
                    mirror->setFocus(Qt::TabFocusReason);
                    QTRY_COMPARE(QApplication::focusWidget(), mirror);
                    QTest::keyClick(mirror, Qt::Key_Return);
                    QTRY_COMPARE(answerer.texts().size(), 1);
                },
                &ran);
        }

        QTest::keyClick(target, Qt::Key(key));

        if (effect == u"browser") {
            QTRY_COMPARE(m_browser.opened.size(), 1);
            QCOMPARE(answerer.texts(), QStringList());
        } else if (effect == u"notice") {
            QTRY_COMPARE(answerer.texts(), QStringList{QStringLiteral("无法获取最新版本信息！")});
        } else if (effect == u"sponsor") {
            QVERIFY(ran);
        } else {
            QVERIFY(ran);
            QCOMPARE(answerer.texts(),
                     QStringList{QStringLiteral(
                         "尚未获取到载点地址。\r\n\r\n请等待主窗口显示“最新TQ汉化版本”后再试。")});
        }
        QVERIFY(m_window->isVisible());
    }

    // A key other than those leaves the link alone.
    void otherKeysDoNothing()
    {
        QWidget* link = control("Label11");
        QVERIFY(focusOn(link));
        ModalAnswerer answerer;
        QTest::keyClick(link, Qt::Key_A);
        QTest::keyClick(link, Qt::Key_Return, Qt::ControlModifier);
        QTest::qWait(200);
        QCOMPARE(answerer.texts(), QStringList());
    }

    // The focused control shows a ring in strong contrast to the same control without focus.
    void focusRingIsPlain_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("least"); // pixels that must change clearly
        QTest::newRow("更新汉化") << "Command2" << 60;
        QTest::newRow("[程序更新]") << "Label11" << 30;
    }
    void focusRingIsPlain()
    {
        QFETCH(QString, name);
        QFETCH(int, least);
        QWidget* widget = control(name.toLatin1().constData());
        QVERIFY(focusOn(control(name == u"Command2" ? "Command3" : "Command2")));
        const QImage without = widget->grab().toImage();
        QVERIFY(focusOn(widget));
        const QImage with = widget->grab().toImage();
        QCOMPARE(with.size(), without.size());
        int changed = 0;
        for (int y = 0; y < with.height(); ++y) {
            for (int x = 0; x < with.width(); ++x) {
                if (std::abs(luminance(with.pixel(x, y)) - luminance(without.pixel(x, y))) >= 96)
                    ++changed;
            }
        }
        QVERIFY2(changed >= least, qPrintable(QString::number(changed)));
    }

private:
    BrowserCatcher m_browser;
    std::unique_ptr<FakeInstallation> m_install;
    std::unique_ptr<Form1> m_window;
};

TQCN_TEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
