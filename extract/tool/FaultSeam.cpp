/*
 * Keeps one process-wide pointer to the current seam: SeamScope sets and clears it, and the
 * functions in namespace seam consult it at each call, answering with no error or false when it is
 * null.
 */
#include "extract/tool/FaultSeam.h"

#include <atomic>

namespace tqcn_extract::fs {

namespace {

std::atomic<const Seam*>& installed()
{
    static std::atomic<const Seam*> seam{nullptr};
    return seam;
}

} // namespace

const char* callName(Call call)
{
    switch (call) {
    case Call::Rename:
        return "rename";
    case Call::Exchange:
        return "exchange";
    case Call::MakeFolder:
        return "make-folder";
    case Call::Write:
        return "write";
    case Call::Flush:
        return "flush";
    case Call::Remove:
        return "remove";
    case Call::Link:
        return "link";
    case Call::SetMode:
        break;
    }
    return "set-mode";
}

SeamScope::SeamScope(Seam seam) : m_seam(std::move(seam))
{
    // The pointer leads into this object, which therefore must stay where it is while installed.
    installed().store(&m_seam);
}

SeamScope::~SeamScope()
{
    // Stores null instead of an earlier seam, so scopes cannot be nested.
    installed().store(nullptr);
}

namespace seam {

Error before(Call call, const std::string& path)
{
    const Seam* seam = installed().load(std::memory_order_relaxed);
    if (!seam || !seam->before)
        return {};
    return seam->before(call, path);
}

bool windowsLike()
{
    const Seam* seam = installed().load(std::memory_order_relaxed);
    return seam && seam->windowsLike;
}

bool retryAtOnce()
{
    const Seam* seam = installed().load(std::memory_order_relaxed);
    return seam && seam->retryAtOnce;
}

} // namespace seam

} // namespace tqcn_extract::fs
