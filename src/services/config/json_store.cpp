/*
 * Passes the path to the document and reads it in.
 */
#include "services/config/json_store.h"

namespace chenglan {

JsonStore::JsonStore(QString path) : doc_(std::move(path)) {
    doc_.load();
}

}  // namespace chenglan
