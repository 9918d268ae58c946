#pragma once

#include <stdexcept>

namespace chenglan::updater {

// Every failure of an update, its what() the operator's UTF-8 message. The updater links nothing
// of the main program, so it carries its own error type.
class UpdateApplyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace chenglan::updater
