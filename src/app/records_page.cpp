#include "app/records_page.h"

#include "app/app_services.h"

namespace chenglan {

PublishRecordsPage::PublishRecordsPage(AppServices& services, Hooks hooks, QWidget* parent)
    : QWidget(parent), services_(services), hooks_(std::move(hooks)) {}

PublishRecordsPage::~PublishRecordsPage() = default;

void PublishRecordsPage::refresh_publish_records() {}

}  // namespace chenglan
