#pragma once

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "copywriting/copywriting_item.h"
#include "support/json_io.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;

namespace chenglan {

class AiCopywritingWorker;
class JsonStore;

// The task wizard's "文案与话题" tab: how the rows of a task get their texts (unified texts, an
// imported pool or an AI-written one) and the pool table itself.
class CopywritingTab : public QWidget {
    Q_OBJECT
  public:
    // `store` gives the AI providers' saved configurations.
    explicit CopywritingTab(JsonStore& store, QWidget* parent = nullptr);
    ~CopywritingTab() override;

    // "手动统一", "批量导入" or "AI批量生成".
    QString copywriting_mode() const;
    void set_copywriting_mode(const QString& mode);
    void update_copywriting_mode();

    // The usable rows of the pool table (caption or topic not blank), fields trimmed.
    QList<CopywritingItem> copywriting_items_from_table() const;
    void set_copywriting_items(const QList<CopywritingItem>& items);
    void import_copywriting();
    void add_copywriting_row();
    void remove_copywriting_rows();
    void clear_copywriting_pool();
    void export_copywriting_pool();

    // The manual texts, trimmed.
    QString title_text() const;
    QString caption_text() const;
    QString topic_text() const;
    void set_manual_texts(const QString& title, const QString& caption, const QString& topic);
    // "写入规则" as shown.
    QString strategy_text() const;
    void set_strategy_text(const QString& text);

    // The AI form as the settings record's `ai_copywriting` entry, and back (an edit).
    Json ai_inputs() const;
    void load_ai_inputs(const Json& saved);
    // The material files of the task, in material order: the AI count and file names.
    void set_material_files(const QStringList& files);
    void generate_ai();
    bool ai_running() const;

    // For tests and the screenshot tour.
    QTableWidget* pool_table() const { return table_; }
    QPushButton* mode_button(int index) const;  // 0 manual, 1 import, 2 AI
    QLabel* import_status() const { return import_status_; }
    QPushButton* generate_button() const { return generate_; }
    QLabel* ai_status() const { return ai_status_; }
    QProgressBar* ai_progress() const { return ai_progress_; }
    QList<QCheckBox*> provider_boxes() const { return provider_boxes_; }
    QStackedWidget* mode_pages() const { return pages_; }
    QLineEdit* ai_count_field() const { return ai_count_; }

  private:
    QWidget* build_manual_page();
    QWidget* build_import_page();
    QWidget* build_ai_page();
    QWidget* build_pool_controls();
    void build_provider_boxes(QWidget* row);
    void show_ai_progress(int percent, const QString& text);
    void ai_succeeded(const QList<CopywritingItem>& items);
    void ai_failed(const QString& message);

    JsonStore& store_;
    QStringList material_files_;
    QButtonGroup* modes_ = nullptr;
    QPushButton* mode_buttons_[3] = {};
    QStackedWidget* pages_ = nullptr;
    QLineEdit* title_ = nullptr;
    QPlainTextEdit* caption_ = nullptr;
    QPlainTextEdit* topic_ = nullptr;
    QComboBox* strategy_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* import_status_ = nullptr;
    QLineEdit* theme_ = nullptr;
    QLineEdit* audience_ = nullptr;
    QComboBox* tone_ = nullptr;
    QSpinBox* length_ = nullptr;
    QSpinBox* topic_count_ = nullptr;
    QLineEdit* ai_count_ = nullptr;
    QLineEdit* required_ = nullptr;
    QLineEdit* forbidden_ = nullptr;
    QLineEdit* custom_prompt_ = nullptr;
    QCheckBox* by_filename_ = nullptr;
    QPushButton* generate_ = nullptr;
    QLabel* ai_status_ = nullptr;
    QProgressBar* ai_progress_ = nullptr;
    QList<QCheckBox*> provider_boxes_;
    QPointer<AiCopywritingWorker> worker_;
    bool generating_ = false;
    int generating_files_ = 0;  // the material count the running generation was started with
};

}  // namespace chenglan
