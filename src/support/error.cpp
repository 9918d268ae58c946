#include "support/error.h"

namespace chenglan {

Error::Error(const QString& message) : std::runtime_error(message.toUtf8().toStdString()) {}

}  // namespace chenglan
