#pragma once

#include <QString>

namespace chenglan::platform {

// Opens a file, a folder or an address with the desktop's default application.
// Returns false when nothing could be started for it.
bool open_with_desktop(const QString& path_or_url);

// Whether a graphical display is available to a GUI application started now.
bool has_display();
// What to tell an operator who started the program without one.
QString no_display_message(const QString& executable_path);

}  // namespace chenglan::platform
