#pragma once

#include <QString>

namespace chenglan {

class MainWindow;

// The environment variable that turns a start of the program into a picture tour.
extern const char* const SCREENSHOT_DIR_ENV;

// Visits every page and saves "{page}.png" into `dir`, then triggers the settings page's dialogs
// that need neither the network nor a browser and saves each as "dialog-{title}.png" (questions
// are answered No, so nothing is started). Returns 0 when every picture was saved.
int run_screenshot_tour(MainWindow& window, const QString& dir);

}  // namespace chenglan
