#pragma once

#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>

#include "services/publishing/task_queue_ui.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace chenglan {

class AiSettingsBox;
class ProxyAuthorizationTestWorker;
struct AppServices;

// "系统设置": run options, the managed proxy service, the AI provider, the run buttons and the
// update box, in one scrolling column. The run buttons and the update button only signal; the
// window acts on them.
class SettingsPage : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsPage(AppServices& services, QWidget* parent = nullptr);

    // The run controls as they stand now.
    RunControls run_controls() const;
    bool headless_ticked() const;

    bool save_proxy_service_settings(bool show_message = true);
    void test_proxy_service_settings();
    void proxy_service_test_succeeded(const QVariantMap& proxy);
    void proxy_service_test_failed(const QString& message);
    bool proxy_test_running() const;
    // For the window's close: ends the proxy-service test and the AI test.
    void stop_threads();

    QSpinBox* max_workers_box() const { return max_workers_; }
    QCheckBox* headless_box() const { return headless_; }
    QCheckBox* safety_box() const { return safety_; }
    QCheckBox* evidence_box() const { return evidence_; }
    QCheckBox* identity_box() const { return identity_; }
    QCheckBox* service_box() const { return service_enabled_; }
    QLineEdit* service_address() const { return service_url_; }
    QLabel* service_status() const { return service_status_; }
    QPushButton* service_save_button() const { return service_save_; }
    QPushButton* service_test_button() const { return service_test_; }
    AiSettingsBox* ai_box() const { return ai_box_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    QLabel* update_label() const { return update_label_; }
    QPushButton* update_button() const { return update_button_; }
    QPlainTextEdit* log_pane() const { return log_pane_; }

  Q_SIGNALS:
    void start_requested();
    void stop_requested();
    void update_check_requested();

  private:
    QWidget* build_run_options();
    QWidget* build_proxy_service();
    QWidget* build_run_buttons();
    QWidget* build_update_box();
    // Runs a settings save, and says so when the file could not be written.
    void save_setting(const std::function<void()>& save);

    AppServices& services_;
    QSpinBox* max_workers_ = nullptr;
    QCheckBox* headless_ = nullptr;
    QCheckBox* safety_ = nullptr;
    QCheckBox* evidence_ = nullptr;
    QCheckBox* identity_ = nullptr;
    QCheckBox* service_enabled_ = nullptr;
    QLineEdit* service_url_ = nullptr;
    QLabel* service_status_ = nullptr;
    QPushButton* service_save_ = nullptr;
    QPushButton* service_test_ = nullptr;
    AiSettingsBox* ai_box_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QLabel* update_label_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QPlainTextEdit* log_pane_ = nullptr;
    QPointer<ProxyAuthorizationTestWorker> proxy_worker_;
};

}  // namespace chenglan
