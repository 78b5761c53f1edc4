#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tqcn_extract {

// What one run of the extractor is asked to do.
struct Request
{
    std::string archive;
    std::optional<std::string> member; // only this root member, when given
    std::string destination;
    bool restore = false;    // put the originals back into destination (no archive, no member)
    bool emptyTrash = false; // free what lies in the trash of the working folder destination
};

// The updater starts the extractor with exactly one of two argument lists:
//   x -r -o+ <archive> <member> <destination>
//   x -r -o+ <archive> <destination>
//   restore <destination>           (还原原版: the originals from the backup store back in place)
//   empty-trash <working folder>    (frees what runs moved into its trash; by hand and benchmarks)
// Anything else is refused, so that a stray or garbled start cannot extract somewhere unexpected.
std::optional<Request> parseCommandLine(const std::vector<std::string>& arguments, std::string* error);

std::string usageText();

} // namespace tqcn_extract
