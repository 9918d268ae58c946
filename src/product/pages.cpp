/*
 * Each function here takes a site origin and hands it to join together with a fixed path, so
 * changing a page means changing only its path text.
 */
#include "product/pages.h"

#include "product/origins.h"

namespace chenglan::pages {

namespace {

// An override given with a trailing slash must not produce "//" in the path.
QString join(const QString& origin, const char* path_and_query) {
    QString base = origin;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // Needs path_and_query to begin with a slash, since base has none left: "host//" and
    // "/new/home" give "host/new/home".
    return base + QLatin1String(path_and_query);
}

}  // namespace

QString HOME_URL() {
    return join(origins::xhs_home(), "/");
}
QString CREATOR_HOME_URL() {
    return join(origins::xhs_creator(), "/new/home");
}
QString CREATOR_PUBLISH_URL() {
    return join(origins::xhs_creator(), "/publish/publish?source=official&from=menu&target=video");
}
QString CREATOR_IMAGE_PUBLISH_URL() {
    return join(origins::xhs_creator(), "/publish/publish?source=official&from=menu&target=image");
}
QString CREATOR_MANAGE_URL() {
    return join(origins::xhs_creator(), "/new/note-manager?source=official");
}

}  // namespace chenglan::pages
