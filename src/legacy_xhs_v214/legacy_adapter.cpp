/*
 * Passes text from both emitters to the log callback, or drops it when none is set.
 */
#include "legacy_xhs_v214/legacy_adapter.h"

namespace chenglan {

void LegacyAdapter::Messages::txt(const QString& message) const {
    if (log_) log_(message);
}

void LegacyAdapter::Messages::txt2(const QString& message) const {
    if (log_) log_(message);
}

}  // namespace chenglan
