#pragma once

#include <QGroupBox>
#include <QList>
#include <QPointer>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QThread;

namespace chenglan {

class AlertService;
class JsonStore;
enum class AlertKind;

// The settings page's "告警通知" box: up to three chat-robot addresses with their kind and signing
// secret, a switch per event kind, the daily summary's hour, and a test message sent on a
// thread. Addresses and secrets are kept protected and never shown again: a saved one leaves
// its field empty, and only its host says which robot it is.
class AlertSettingsBox : public QGroupBox {
    Q_OBJECT
  public:
    AlertSettingsBox(JsonStore& store, AlertService& alerts, QWidget* parent = nullptr);
    // Ends a running test.
    ~AlertSettingsBox() override;

    // False when the values were refused (and a warning was shown).
    bool save(bool show_message = true);
    // Forgets the saved hook of row `index` at once.
    void clear_hook(int index);
    void send_test();
    bool test_running() const;

    QComboBox* kind_box(int index) const { return rows_.value(index).kind; }
    QLineEdit* address_field(int index) const { return rows_.value(index).address; }
    QLineEdit* secret_field(int index) const { return rows_.value(index).secret; }
    QPushButton* clear_button(int index) const { return rows_.value(index).clear; }
    QCheckBox* event_box(AlertKind kind) const;
    QSpinBox* hour_box() const { return hour_; }
    QLabel* status_label() const { return status_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* test_button() const { return test_button_; }

  private:
    struct Row {
        QComboBox* kind = nullptr;
        QLineEdit* address = nullptr;
        QLineEdit* secret = nullptr;
        QPushButton* clear = nullptr;
    };
    void reload();
    void restore_test_button();

    JsonStore& store_;
    AlertService& alerts_;
    QList<Row> rows_;
    QList<QCheckBox*> events_;  // in the order of alert_kinds()
    QSpinBox* hour_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPointer<QThread> test_thread_;
};

}  // namespace chenglan
