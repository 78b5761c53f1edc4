/*
 * Ends the process; on Windows _Exit skips stdio's own flushing, so that comes first.
 */
#include "platform/ProcessEnd.h"

#include <cstdio>
#include <cstdlib>

void endProcess(int status)
{
#ifdef _WIN32
    std::fflush(nullptr);
    std::_Exit(status);
#else
    std::exit(status);
#endif
}
