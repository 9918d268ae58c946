#pragma once

#include <QList>
#include <QWidget>

class QComboBox;
class QLabel;
class QPushButton;

namespace chenglan {

// Pager under a table: total, page size ("全部" = every row on one page), previous / next.
class PaginationBar : public QWidget {
    Q_OBJECT
public:
    PaginationBar(int default_size, const QList<int>& sizes, QWidget* parent = nullptr);

    int page() const { return page_; }
    int page_size() const;
    int page_count() const;
    void set_total(int count);
    void reset();  // back to page 1

    // Sets the total to the rows' count, then returns the current page's rows.
    template <typename T>
    QList<T> page_slice(const QList<T>& rows) {
        set_total(int(rows.size()));
        const int size = page_size();
        if (size == 0) return rows;
        return rows.mid((page_ - 1) * size, size);
    }

    // For tests and keyboard users: the same as the buttons.
    void previous_page();
    void next_page();
    void select_size_index(int index);

    QLabel* total_label() const { return total_label_; }
    QLabel* page_label() const { return page_label_; }
    QComboBox* size_box() const { return size_box_; }
    QPushButton* previous_button() const { return prev_; }
    QPushButton* next_button() const { return next_; }

Q_SIGNALS:
    void changed();

private:
    void update_labels();
    void go_to(int page);

    int total_ = 0;
    int page_ = 1;
    QLabel* total_label_;
    QComboBox* size_box_;
    QPushButton* prev_;
    QLabel* page_label_;
    QPushButton* next_;
};

}  // namespace chenglan
