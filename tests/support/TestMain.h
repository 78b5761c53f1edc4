#pragma once

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>

// QTEST_MAIN for the programs that start extractors and worker threads by the dozen (package
// checks, downloads, the extractor's install code). Under Wine such a process, once every case has
// passed, may never get through its exit: an exit handler of the C++ runtime waits forever in
// winpthreads (pthread_key_delete, with no other thread left). There the program ends itself as soon
// as the results are written. The updater's own exit after installs and restores is checked by
// tools/windows/gui-check.sh.
#ifdef Q_OS_WIN
#define TQCN_TEST_MAIN(TestObject)                                                                           \
    int main(int argc, char* argv[])                                                                         \
    {                                                                                                        \
        QApplication app(argc, argv);                                                                        \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        TestObject test;                                                                                     \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        const int failures = QTest::qExec(&test, argc, argv);                                                \
        std::fflush(nullptr);                                                                                \
        std::_Exit(failures);                                                                                \
    }
#else
#define TQCN_TEST_MAIN(TestObject) QTEST_MAIN(TestObject)
#endif
