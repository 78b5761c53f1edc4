#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tqcn_extract {

// The digests of the files a package is about to replace, taken on a thread of their own while
// the package is being extracted: the extraction keeps one processor busy, and the originals must
// be read once anyway so that the backup index can tell later whether a stored original is still
// what was filed. A file that cannot be read here gets no digest (the plan reads it again).
class OriginalDigests
{
public:
    explicit OriginalDigests(std::string installation);
    ~OriginalDigests();
    OriginalDigests(const OriginalDigests&) = delete;
    OriginalDigests& operator=(const OriginalDigests&) = delete;

    // A member was staged under this relative path: the file it will replace, if any, is read.
    void add(const std::string& path);
    // Waits for what was added and hands over the digests, by relative path.
    std::map<std::string, std::string> take();

private:
    static constexpr std::size_t kBatch = 64;
    void run();

    const std::string m_installation;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::string> m_queue;
    std::map<std::string, std::string> m_digests;
    bool m_closing = false;
    bool m_waiting = false;
    std::thread m_thread;
};

} // namespace tqcn_extract
