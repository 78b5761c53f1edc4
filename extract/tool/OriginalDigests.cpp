#include "extract/tool/OriginalDigests.h"

#include "extract/tool/ContentDigest.h"
#include "extract/tool/FileSystem.h"

namespace tqcn_extract {

OriginalDigests::OriginalDigests(std::string installation)
    : m_installation(std::move(installation)), m_thread([this] { run(); })
{}

OriginalDigests::~OriginalDigests()
{
    take();
}

void OriginalDigests::add(const std::string& path)
{
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        m_queue.push_back(path);
        // Thousands of small members arrive in a burst: the reader is woken for a batch of them,
        // not for each one (take() wakes it for the rest).
        wake = m_waiting && m_queue.size() >= kBatch;
    }
    if (wake)
        m_wake.notify_one();
}

std::map<std::string, std::string> OriginalDigests::take()
{
    {
        const std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    return std::move(m_digests);
}

void OriginalDigests::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_waiting = true;
        m_wake.wait(lock, [this] { return m_closing || m_queue.size() >= kBatch; });
        m_waiting = false;
        if (m_queue.empty())
            return;
        std::deque<std::string> batch;
        batch.swap(m_queue);
        lock.unlock();
        std::map<std::string, std::string> digests;
        for (const std::string& path : batch) {
            // Only regular files are originals; a link is never followed to read what it points at.
            const std::string target = m_installation + '/' + path;
            const fs::Status status = fs::statusOf(target);
            if (status.kind != fs::Kind::File || status.permissions == 0)
                continue;
            if (std::string digest = contentDigest(target); !digest.empty())
                digests.emplace(path, std::move(digest));
        }
        lock.lock();
        m_digests.merge(digests);
    }
}

} // namespace tqcn_extract
