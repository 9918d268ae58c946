#pragma once

#include <QByteArray>
#include <string>

#include "support/json_io.h"

namespace chenglan {

// Writes documents byte for byte as json::dump_pretty does, several times faster, into a buffer
// kept between calls: the store rewrites a document of some megabytes after every change, and
// the general serializer plus a fresh allocation per save cost more than the disk does.
class PrettyJsonWriter {
public:
    // The returned bytes share the writer's buffer and stay valid until the next call.
    QByteArray write(const Json& doc);

private:
    std::string buffer_;
};

}  // namespace chenglan
