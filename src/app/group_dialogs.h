#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class QTableWidget;

namespace chenglan {

class AccountService;

// "批量设置账号分组": picks the group the selected accounts move to.
class BatchGroupDialog : public QDialog {
    Q_OBJECT
  public:
    BatchGroupDialog(int count, const QStringList& groups, const QString& preset,
                     QWidget* parent = nullptr);
    // The chosen group, trimmed.
    QString group() const;
    QComboBox* group_box() const { return group_; }

  private:
    QComboBox* group_ = nullptr;
};

// "账号分组管理": groups with their accounts and proxies; new, rename, delete, bind a proxy and
// switch it on or off. Every change that affects a group's proxy first closes the browsers of
// the group's accounts, so no browser keeps running on the old route.
class GroupManagementDialog : public QDialog {
    Q_OBJECT
  public:
    GroupManagementDialog(AccountService& service, QWidget* parent = nullptr);

    void refresh_groups();
    void add_group();
    void rename_group(const QString& group);
    void delete_group(const QString& group);
    void set_group_proxy(const QString& group);
    void toggle_group_proxy(const QString& group);

    const QString& current_group() const { return current_; }
    QTableWidget* table() const { return table_; }
    QLineEdit* name_field() const { return name_; }

  protected:
    bool event(QEvent* event) override;

  private:
    void make_current(const QString& group);
    void close_group_browsers(const QString& group);

    AccountService& service_;
    QString current_;
    QLineEdit* name_ = nullptr;
    QTableWidget* table_ = nullptr;
};

}  // namespace chenglan
