#pragma once

#include <QList>

namespace chenglan {

// How far one task workbook has come: the stable indices of its published rows.
struct TaskProgress {
    QList<int> completed;  // sorted, each once
    int published = 0;
    int total = 0;
};

}  // namespace chenglan
