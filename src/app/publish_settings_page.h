#pragma once

#include <QDate>
#include <QList>
#include <QWidget>
#include <array>

#include "support/json_io.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;

namespace chenglan {

class CopywritingTab;
class JsonStore;

// The task wizard's "发布设置": everything that applies to a whole task, turned into the task
// settings record and filled back from a saved one for an edit.
class PublishSettingsPage : public QWidget {
    Q_OBJECT
  public:
    // `today` fixes the start date's range (today to today + 14) for the wizard's lifetime.
    PublishSettingsPage(JsonStore& store, const QDate& today, QWidget* parent = nullptr);

    // Every key of the record but the material source's, which the wizard adds.
    Json collect_settings() const;
    // Fills the page for an edit from the saved record, already merged over what the batch
    // implies (infer_edit_settings); a key it lacks takes its fresh value.
    void load_edit_settings(const Json& record);
    // The base of an edit, from the batch entry.
    static Json infer_edit_settings(const Json& batch);
    void update_publish_mode_options();
    void update_timed_schedule_summary();

    CopywritingTab* copywriting() const { return copywriting_; }
    QTabWidget* tabs() const { return tabs_; }
    QComboBox* content_mode_box() const { return content_mode_; }
    QLineEdit* location_field() const { return location_; }
    QLineEdit* group_chat_field() const { return group_chat_; }
    QCheckBox* pk_cover_box() const { return pk_cover_; }
    QComboBox* account_mode_box() const { return account_mode_; }
    QSpinBox* switch_count_box() const { return switch_count_; }
    QComboBox* publish_mode_box() const { return publish_mode_; }
    QGroupBox* timed_panel() const { return timed_panel_; }
    QDateEdit* start_date_field() const { return start_date_; }
    QSpinBox* hour_box(int hour) const { return hours_[size_t(hour)]; }
    QLabel* timed_summary() const { return summary_; }
    QSpinBox* daily_count_box() const { return daily_count_; }
    QLineEdit* interval_field() const { return interval_; }
    QCheckBox* delete_after_publish_box() const { return delete_after_; }
    QCheckBox* collection_box() const { return collection_enabled_; }
    QLineEdit* collection_field() const { return collection_name_; }
    QComboBox* declaration_box() const { return declaration_; }

  private:
    QWidget* build_content_tab();
    QWidget* build_location_tab();
    QWidget* build_rules_tab();

    QDate today_;
    // The keys without a field: a new task keeps their fresh values, an edit what it loaded.
    Json unseen_;
    CopywritingTab* copywriting_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QComboBox* content_mode_ = nullptr;
    QLineEdit* location_ = nullptr;
    QLineEdit* group_chat_ = nullptr;
    QCheckBox* pk_cover_ = nullptr;
    QComboBox* account_mode_ = nullptr;
    QSpinBox* switch_count_ = nullptr;
    QComboBox* publish_mode_ = nullptr;
    QGroupBox* timed_panel_ = nullptr;
    QDateEdit* start_date_ = nullptr;
    std::array<QSpinBox*, 24> hours_{};
    QLabel* summary_ = nullptr;
    QSpinBox* daily_count_ = nullptr;
    QLineEdit* interval_ = nullptr;
    QCheckBox* delete_after_ = nullptr;
    QCheckBox* collection_enabled_ = nullptr;
    QLineEdit* collection_name_ = nullptr;
    QComboBox* declaration_ = nullptr;
};

}  // namespace chenglan
