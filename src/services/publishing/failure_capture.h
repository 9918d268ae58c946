#pragma once

#include "publish_records/failure_evidence.h"

namespace chenglan {

namespace devtools {
class Tab;
}

// What a failed row's tab shows, for its evidence: a picture, the address and the HTML with the
// values of password fields left out. A part that cannot be had (the tab has crashed or closed)
// stays empty; never fails.
failure_evidence::PageCapture capture_failed_page(const devtools::Tab& tab);

}  // namespace chenglan
