#include "app/copywriting_tab.h"

#include "app/ai_copywriting_worker.h"

namespace chenglan {

CopywritingTab::CopywritingTab(JsonStore& store, QWidget* parent) : QWidget(parent), store_(store) {}

CopywritingTab::~CopywritingTab() = default;

}  // namespace chenglan
