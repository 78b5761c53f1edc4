#pragma once

#include "extract/tool/Transaction.h"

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

} // namespace tqcn_extract
