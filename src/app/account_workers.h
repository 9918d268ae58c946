#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>

#include "services/model/account.h"

Q_DECLARE_METATYPE(chenglan::Account)

namespace chenglan {

class AccountService;

// One login operation of an account off the window thread. Emits exactly one of `succeeded`
// (the account as stored afterwards) or `failed` (the operator's message).
class AccountOperationWorker : public QThread {
    Q_OBJECT
  public:
    enum class Operation {
        ConfirmLogin,  // the add-account dialog's "我已登录，确认读取"
        Reread,        // the account center's "重新读取账号信息"
        OpenVisual,    // the account center's "创作者中心": the account comes back unchanged
    };
    // `service` must outlive the thread.
    AccountOperationWorker(AccountService& service, Account account, Operation operation,
                           QObject* parent = nullptr);

  Q_SIGNALS:
    void succeeded(const chenglan::Account& account);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    AccountService& service_;
    Account account_;
    Operation operation_;
};

}  // namespace chenglan
