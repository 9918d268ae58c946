#include "app/cloud_source_page.h"

namespace chenglan {

CloudTaskSyncWorker::CloudTaskSyncWorker(QString base_url, QString user_id, QObject* parent)
    : QThread(parent), base_url_(std::move(base_url)), user_id_(std::move(user_id)) {}

void CloudTaskSyncWorker::run() {}

CloudSnapshotWorker::CloudSnapshotWorker(QString base_url, QString app_dir,
                                         std::vector<Json> selected_tasks, QObject* parent)
    : QThread(parent),
      base_url_(std::move(base_url)),
      app_dir_(std::move(app_dir)),
      selected_(std::move(selected_tasks)) {}

void CloudSnapshotWorker::run() {}

CloudSourcePage::CloudSourcePage(JsonStore& store, QString app_dir, QWidget* parent)
    : QWidget(parent), store_(store), app_dir_(std::move(app_dir)) {}

CloudSourcePage::~CloudSourcePage() = default;

}  // namespace chenglan
