#pragma once

#include <QStringList>

// Every file and folder below folder, relative to it and sorted; folders end in "/" and hidden
// entries are included. Tests compare these lists to see exactly what a step wrote or removed.
QStringList filesBelow(const QString& folder);
