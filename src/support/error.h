#pragma once

#include <QString>
#include <stdexcept>

namespace chenglan {

// The one error type of service operations: what() is the operator's message in UTF-8.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message);
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
};

}  // namespace chenglan
