#pragma once

#include <QApplication>
#include <QTest>

#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

// QTEST_MAIN for the programs that start extractors and worker threads by the dozen (package
// checks, downloads, the extractor's install code), with two guards for their runs under Wine:
// - Such a process, once every case has passed, may never get through its exit: an exit handler of
//   the C++ runtime waits forever in winpthreads (pthread_key_delete, with no other thread left).
//   There the program ends itself as soon as the results are written. The updater's own exit after
//   installs and restores is checked by tools/windows/gui-check.sh.
// - Wine's console host for a console program that was killed may linger, holding the handles that
//   program inherited; ctest would wait for the end of the test's output until its time limit. The
//   test's own output is therefore not handed on to the programs it starts.
#ifdef Q_OS_WIN
#define TQCN_TEST_MAIN(TestObject)                                                                           \
    int main(int argc, char* argv[])                                                                         \
    {                                                                                                        \
        for (const DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})                                     \
            SetHandleInformation(GetStdHandle(stream), HANDLE_FLAG_INHERIT, 0);                              \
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
