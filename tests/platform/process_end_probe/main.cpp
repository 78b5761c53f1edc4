// Ends through endProcess the way the updater does, after what makes ending hard: threads whose
// thread_local objects have destructors, and output still in stdio's buffer (stdout is a pipe).
//   process_end_probe TEXT STATUS   writes TEXT to stdout, then ends with STATUS
#include "platform/ProcessEnd.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 120;
    std::vector<std::thread> workers;
    for (int i = 0; i < 16; ++i)
        workers.emplace_back([i] {
            thread_local std::string scratch;
            scratch.assign(std::size_t(64 + i), 'x');
        });
    for (std::thread& worker : workers)
        worker.join();
    std::fputs(argv[1], stdout);
    endProcess(std::atoi(argv[2]));
}
