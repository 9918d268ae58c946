#pragma once

#include <QGroupBox>
#include <QPointer>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace chenglan {

class AiCopywritingWorker;
class JsonStore;

// The settings page's "AI 文案接口" box: one provider's address, model and key at a time, saved
// in the store (the key only protected), and a one-item test generation on a thread. The key is
// never shown: the field stays empty and only says whether one is saved.
class AiSettingsBox : public QGroupBox {
    Q_OBJECT
  public:
    explicit AiSettingsBox(JsonStore& store, QWidget* parent = nullptr);

    void fill_for_provider(const QString& provider);
    // False when the store refused the values (and a warning was shown).
    bool save(bool show_message = true);
    void clear_key();
    void test();
    bool test_running() const;
    // For the window's close: ends a running test.
    void stop_threads();

    QComboBox* provider_box() const { return provider_; }
    QComboBox* model_box() const { return model_; }
    QLineEdit* address_field() const { return address_; }
    QLineEdit* key_field() const { return key_; }
    QLabel* status_label() const { return status_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* test_button() const { return test_button_; }
    QPushButton* clear_button() const { return clear_button_; }

  private:
    QString provider_id() const;
    QString short_name() const;
    void show_key_state(bool saved);
    void restore_test_button();

    JsonStore& store_;
    QComboBox* provider_ = nullptr;
    QComboBox* model_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* key_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPointer<AiCopywritingWorker> worker_;
};

}  // namespace chenglan
