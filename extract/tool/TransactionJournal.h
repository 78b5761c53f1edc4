#pragma once

#include "extract/tool/Transaction.h"

#include <ostream>
#include <string>

namespace tqcn_extract {

// The journal's text: one record per line, the plan's moves in order, then "index", and the
// commit mark "committed" appended once every move is done.
constexpr const char* kCommitted = "committed";

struct Journal
{
    TransactionPlan plan;
    bool committed = false;
};

std::string journalText(const TransactionPlan& plan);

// Reads a journal without ever throwing; *why says what was wrong with one that cannot be used.
bool parseJournal(std::string text, Journal* journal, std::string* why);

// Moves a journal that cannot be trusted, with the files it had set aside and the staging folder,
// below set-aside/, where nothing deletes them. False when the journal stays.
// A new folder below set-aside/ named for the time, made; empty with *error when it cannot be made.
std::string freshSetAsideFolder(const WorkLayout& layout, fs::Error* error);
bool setAsideJournal(const WorkLayout& layout, const std::string& why, std::ostream& log);

} // namespace tqcn_extract
