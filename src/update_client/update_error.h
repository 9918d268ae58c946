#pragma once

#include "support/error.h"

namespace chenglan {

// A failed update check or download; what() is the operator's message.
class UpdateError : public Error {
  public:
    using Error::Error;
};

}  // namespace chenglan
