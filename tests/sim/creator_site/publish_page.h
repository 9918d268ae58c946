#pragma once

namespace chenglan::sim {

// The publish page; "__SIM_CONFIG__" is replaced by the page's configuration as JSON.
extern const char* const kPublishPage;

}  // namespace chenglan::sim
