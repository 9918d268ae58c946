#pragma once

#include <QString>

namespace chenglan::pages {

// The platform pages the program opens, built from the site origins on every call so that the
// environment overrides of origins.h (tests, the simulator) take effect.
QString HOME_URL();                   // main site "/"
QString CREATOR_HOME_URL();           // creator home: identity and login checks
QString CREATOR_PUBLISH_URL();        // publish page for video notes
QString CREATOR_IMAGE_PUBLISH_URL();  // publish page for image notes
QString CREATOR_MANAGE_URL();         // works management page

}  // namespace chenglan::pages
