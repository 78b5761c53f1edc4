#pragma once

#include "platform/ProcessEnd.h"

#include <QApplication>
#include <QTest>

// QTEST_MAIN, QTEST_GUILESS_MAIN and QTEST_APPLESS_MAIN, ending the process the way the updater
// does (endProcess): once the results are written and the application object is gone. On Windows
// that skips the C runtime's exit handlers, which under Wine may wait forever after a program has
// started worker threads by the dozen (downloads, extractors, package checks); ctest would see a
// program whose every case passed run into its time limit. The updater's own exit after an install
// and a restore is checked by tools/windows/gui-check.sh.
#define TQCN_TEST_MAIN_WRAPPER(TestObject, ...)                                                              \
    static int tqcnRunTests(int argc, char* argv[])                                                          \
    {                                                                                                        \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                                   \
        __VA_ARGS__                                                                                          \
        TestObject tc;                                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&tc, argc, argv);                                                                \
    }                                                                                                        \
    int main(int argc, char* argv[])                                                                         \
    {                                                                                                        \
        endProcess(tqcnRunTests(argc, argv));                                                                \
    }

#define TQCN_TEST_MAIN(TestObject) TQCN_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define TQCN_TEST_GUILESS_MAIN(TestObject)                                                                   \
    TQCN_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
#define TQCN_TEST_APPLESS_MAIN(TestObject) TQCN_TEST_MAIN_WRAPPER(TestObject)
