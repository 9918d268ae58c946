#pragma once

#include <QDialog>
#include <QPointer>
#include <optional>

#include "services/model/account.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace chenglan {

class AccountOperationWorker;
class AccountService;

// "添加小红书账号": first creates the account's record, profile and browser, then, once the
// operator has logged in there, confirms the login and reads the identity on a thread.
class AddAccountDialog : public QDialog {
    Q_OBJECT
  public:
    AddAccountDialog(AccountService& service, const QStringList& groups, QWidget* parent = nullptr);
    ~AddAccountDialog() override;

    void create_account();
    // The second stage: the account exists and waits for the operator's login in its browser.
    void enter_login_stage(const Account& account);
    void confirm_login();
    bool created() const { return account_.has_value(); }
    bool confirming() const;
    const std::optional<Account>& account() const { return account_; }

    QComboBox* group_box() const { return group_; }
    QLineEdit* label_field() const { return label_; }
    QLabel* heading() const { return heading_; }
    QLabel* note() const { return note_; }
    QLabel* status_box() const { return status_; }
    QPushButton* primary_button() const { return primary_; }
    QPushButton* cancel_button() const { return cancel_; }

  private:
    void primary_clicked();
    void set_busy(bool busy, const QString& primary_text);

    AccountService& service_;
    QWidget* form_ = nullptr;
    QComboBox* group_ = nullptr;
    QLineEdit* label_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::optional<Account> account_;
    QPointer<AccountOperationWorker> worker_;
};

}  // namespace chenglan
