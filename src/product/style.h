#pragma once

#include <QString>

namespace chenglan {

// The application's style sheet. The combo box arrow is an image file whose absolute path the
// sheet names with forward slashes.
QString STYLE(const QString& combo_down_arrow_path);

}  // namespace chenglan
