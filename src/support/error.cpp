#include "support/error.h"

#include <algorithm>

namespace chenglan {

namespace {

// what() is a C string: a NUL inside a message (a server's text) would end it there, and an
// error would reach the operator empty.
std::string without_nul(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

}  // namespace

Error::Error(const QString& message) : std::runtime_error(without_nul(message.toUtf8().toStdString())) {}

}  // namespace chenglan
