/*
 * Declares the dialog that collects a task's name, accounts, material and settings, and ends in
 * new workbooks or a saved edit, together with the thread that scans a folder for it. The thread
 * reports through one of two signals, and the dialog has a matching private method for either
 * outcome. What a local scan and the cloud page deliver is stored apart from the list that items()
 * hands out. An Edit given at construction is what puts the dialog into edit mode.
 */
#pragma once

#include <QDate>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QThread>
#include <functional>
#include <optional>
#include <vector>

#include "services/model/account.h"
#include "support/json_io.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace chenglan {

class CloudSourcePage;
class JsonStore;
class PublishSettingsPage;
class TaskService;

// Scans a material folder off the window thread.
class VideoScanWorker : public QThread {
    Q_OBJECT
  public:
    // `tasks` must outlive the thread.
    VideoScanWorker(const TaskService& tasks, QString folder, QObject* parent = nullptr);
    // The succeeded signal carries no folder, so this is how its receiver can tell which scan the
    // items belong to; scan_finished takes both.
    const QString& folder() const { return folder_; }

  Q_SIGNALS:
    // A signal emitted inside run() comes from the new thread, so a default connection to a window
    // object is queued and its slot runs on the window thread.
    void succeeded(const QStringList& items);
    void failed(const QString& message);

  protected:
    // Runs on the new thread after start(). Qt allows widgets on the GUI thread only, so results
    // have to leave through the signals.
    void run() override;

  private:
    // A reference, not a copy: the window thread can use the same service while run() works, so
    // whatever run() calls on it must allow that.
    const TaskService& tasks_;
    QString folder_;
};

// "新建发布任务" and "编辑发布任务设置": the four steps from a task name to a generated workbook,
// or to an edit of an existing task's unpublished rows.
class PublishTaskDialog : public QDialog {
    Q_OBJECT
  public:
    struct Edit {
        QString workbook;  // full path
        Json settings;     // the batch's saved settings record
        Json batch;        // the batch entry
    };
    // A hook that was not set is an empty std::function, which throws when called, so test it
    // first.
    struct Hooks {
        // An edited task's account task goes back to "已停止".
        std::function<void(const QString& workbook, const QString& account)> mark_stopped;
    };
    // The values run from 0 without gaps, so a step can serve as the index of a stacked page as
    // long as the pages are added in this order.
    enum Step { BASIC = 0, ACCOUNTS = 1, MATERIAL = 2, SETTINGS = 3 };

    // The dialog keeps references to `tasks` and `store`, so both must outlive it. The accounts
    // come by value: changes the caller makes to its own list later do not reach the dialog.
    PublishTaskDialog(TaskService& tasks, JsonStore& store, QList<Account> accounts,
                      QString app_dir, Hooks hooks = {}, std::optional<Edit> edit = std::nullopt,
                      QWidget* parent = nullptr);
    ~PublishTaskDialog() override;

    // The presence of edit_ is the mode flag itself, so edit_ may be dereferenced only where this
    // is true.
    bool editing() const { return edit_.has_value(); }
    int step() const { return step_; }
    void next();
    void back();

    QList<Account> selected_accounts() const;
    QStringList selected_account_names() const;
    QString source_type() const;
    QString source_label() const;
    // A reference into the dialog: it follows later changes of items_ and ends with the dialog, so
    // copy the list to keep it.
    const QStringList& items() const { return items_; }
    bool scanning() const;
    void choose_folder();
    void scan();
    void filter_wizard_accounts();
    void set_visible_accounts_checked(bool checked);
    // The workbooks written by the last successful creation (file names).
    const QStringList& saved_files() const { return saved_files_; }

    // The widget getters below pass no ownership. A pointer is null until its widget has been
    // built and must not be used once the dialog is gone.
    QLineEdit* name_field() const { return name_; }
    QPushButton* local_source_button() const { return local_source_; }
    QPushButton* cloud_source_button() const { return cloud_source_; }
    QLabel* step_text() const { return step_text_; }
    QLabel* step_bar() const { return step_bar_; }
    QLabel* footer_note() const { return note_; }
    QPushButton* back_button() const { return back_; }
    QPushButton* next_button() const { return next_; }
    QComboBox* group_filter() const { return group_filter_; }
    QPushButton* check_all_button() const { return check_all_; }
    QPushButton* uncheck_all_button() const { return uncheck_all_; }
    QLabel* selected_count() const { return selected_count_; }
    QList<QCheckBox*> account_boxes() const;
    QList<QFrame*> account_cards() const;
    QLineEdit* folder_field() const { return folder_; }
    QPushButton* choose_folder_button() const { return choose_folder_; }
    QPushButton* rescan_button() const { return rescan_; }
    QLabel* scan_status() const { return scan_status_; }
    QLabel* material_heading() const { return material_heading_; }
    QTableWidget* preview() const { return preview_; }
    PublishSettingsPage* settings_page() const { return settings_; }
    CloudSourcePage* cloud_page() const { return cloud_; }

  private:
    // Keeps an account next to the box and card that stand for it, so a tick or a filter reaches
    // its account without a search by name.
    struct AccountRow {
        Account account;
        QCheckBox* box = nullptr;
        QFrame* card = nullptr;
    };

    QWidget* build_basic_page();
    QWidget* build_accounts_page();
    QWidget* build_material_page();
    void update_step();
    void update_selected_count();
    void update_material_source();
    void update_next_enabled();
    void set_items(const QStringList& items);
    void start_scan();
    void scan_finished(const QString& folder, const QStringList& items);
    void scan_failed(const QString& message);
    void cloud_snapshot_finished(const QList<Json>& items);
    // One row per ticked account with its share of the items, as the workbook will have them.
    void fill_preview(const QString& file_name);
    void prepare_edit_flow();
    void generate();
    // The rows the new task will have, checked before anything is written; false when the
    // operator goes back to change them.
    bool planned_rows_pass(const Json& record);
    void create_task(Json record);
    void save_edit(Json record);

    TaskService& tasks_;
    JsonStore& store_;
    QString app_dir_;
    Hooks hooks_;
    std::optional<Edit> edit_;
    QDate opened_on_;
    int step_ = BASIC;
    // The list behind items(). The two source lists are separate fields, so switching the source
    // need not lose what the other one found.
    QStringList items_;
    QStringList local_items_;
    QString scanned_folder_;
    QList<Json> cloud_items_;
    // Becomes null by itself when the worker is deleted, so a finished thread leaves no dangling
    // pointer; check it before each use.
    QPointer<VideoScanWorker> scan_worker_;
    bool cloud_busy_ = false;
    std::vector<AccountRow> rows_;
    QStringList saved_files_;

    // The widgets start as null, so code that runs before a page is built can test for it instead
    // of reading an undefined pointer.
    QLabel* heading_ = nullptr;
    QLabel* step_text_ = nullptr;
    QLabel* step_bar_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QLineEdit* name_ = nullptr;
    QPushButton* local_source_ = nullptr;
    QPushButton* cloud_source_ = nullptr;
    QComboBox* group_filter_ = nullptr;
    QPushButton* check_all_ = nullptr;
    QPushButton* uncheck_all_ = nullptr;
    QLabel* selected_count_ = nullptr;
    QLabel* material_heading_ = nullptr;
    QLabel* material_description_ = nullptr;
    QStackedWidget* sources_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QPushButton* choose_folder_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QLabel* scan_status_ = nullptr;
    QTableWidget* preview_ = nullptr;
    CloudSourcePage* cloud_ = nullptr;
    PublishSettingsPage* settings_ = nullptr;
};

}  // namespace chenglan
