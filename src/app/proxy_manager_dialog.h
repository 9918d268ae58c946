#pragma once

#include <QDialog>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "services/model/proxy_endpoint.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace chenglan {

class JsonStore;
class ProxyTestService;
class ProxyTestWorker;

// Adds or edits one proxy from a whole pasted proxy line. The password is never shown: the
// address field is masked, and when editing it starts empty with the stored address (password
// as ******) in its placeholder, an empty field keeping the stored connection.
class ProxyEditorDialog : public QDialog {
    Q_OBJECT
  public:
    ProxyEditorDialog(ProxyTestService& service, JsonStore& store,
                      std::optional<ProxyEndpoint> proxy, QWidget* parent = nullptr);

    // Stores the proxy and closes as accepted; on a refusal a warning is shown and the dialog
    // stays open. Returns whether it was stored.
    bool save();
    // The record as stored by the last successful save.
    const std::optional<ProxyEndpoint>& saved() const { return saved_; }

    QLabel* heading() const { return heading_; }
    QLineEdit* address_field() const { return address_; }
    QLineEdit* name_field() const { return name_; }
    QLabel* kind_hint() const { return kind_hint_; }
    QLabel* warning_label() const { return warning_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* save_button() const { return save_; }

  private:
    void update_kind_hint(const QString& text);

    ProxyTestService& service_;
    JsonStore& store_;
    std::optional<ProxyEndpoint> proxy_;
    std::optional<ProxyEndpoint> saved_;
    QLabel* heading_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLabel* kind_hint_ = nullptr;
    QLabel* warning_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

// "代理IP管理": every stored proxy with its last test outcome, and adding, editing, testing and
// deleting them. The table is read from the store on every refresh; test outcomes reach it only
// through the store.
//
// A running test belongs to the dialog's parent when there is one, so closing the dialog does
// not cut it short: it goes on and stores its outcome, and a manager opened again on the same
// parent shows it as running. Whoever owns that parent must end such tests before the proxy
// test service goes (stop_background_thread on its ProxyTestWorker children). Without a parent
// the dialog ends its running tests when it is destroyed.
class ProxyManagerDialog : public QDialog {
    Q_OBJECT
  public:
    ProxyManagerDialog(ProxyTestService& service, JsonStore& store, QWidget* parent = nullptr);
    ~ProxyManagerDialog() override;

    void refresh();
    void add_proxy();
    void edit_proxy(const QString& proxy_id);
    void test_proxy(const QString& proxy_id);
    void delete_proxy(const QString& proxy_id);

    // True while a test started or found by this dialog has not ended (its thread gone).
    bool tests_running() const;
    bool test_running(const QString& proxy_id) const;

    QLabel* heading() const { return heading_; }
    QLabel* tip_label() const { return tip_; }
    QTableWidget* table() const { return table_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* done_button() const { return done_; }
    // The buttons of a row's "操作" cell, or null.
    QPushButton* edit_button(int row) const { return row_button(row, 0); }
    QPushButton* test_button(int row) const { return row_button(row, 1); }
    QPushButton* delete_button(int row) const { return row_button(row, 2); }

    enum Column {
        NAME = 0,
        ADDRESS,
        PROTOCOL,
        EXIT_IP,
        REGION,
        CHECKED,
        EXPIRES,
        STATUS,
        GROUPS,
        ACTIONS,
        COLUMN_COUNT
    };

  private:
    QPushButton* row_button(int row, int index) const;
    QWidget* action_cell(const ProxyEndpoint& proxy);
    std::optional<ProxyEndpoint> stored(const QString& proxy_id) const;
    // The object running tests belong to: the parent, else this dialog.
    QObject* test_owner();
    // Follows a worker until it ends; `report` when this dialog started it.
    void follow(ProxyTestWorker* worker, const QString& proxy_id, bool report);
    void test_succeeded(const QString& proxy_id, const QVariantMap& result);
    void test_failed(const QString& proxy_id, const QString& message);

    ProxyTestService& service_;
    JsonStore& store_;
    QLabel* heading_ = nullptr;
    QLabel* tip_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* done_ = nullptr;
    // Proxies whose test has not reported yet, by id.
    QHash<QString, QPointer<ProxyTestWorker>> testing_;
    // Every worker followed, until its thread has ended and it is gone.
    QList<QPointer<ProxyTestWorker>> workers_;
};

}  // namespace chenglan
