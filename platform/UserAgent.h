#pragma once

#include <QString>

namespace UserAgent {

// "<program>/<version>", from the executable's name and the version the program registered: every
// request of the program says the same, so that a server that treats agents differently answers a
// probe, a range and a download alike.
QString text();

} // namespace UserAgent
