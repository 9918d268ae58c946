/*
 * Runs one account service call on its own thread and reports the outcome as a signal. A caller
 * connects to the signals and then calls start(); run() works on the account handed to the
 * constructor, which the worker holds as its own member.
 */
#include "app/account_workers.h"

#include <exception>

#include "services/accounts/account_service.h"
#include "support/error.h"

namespace chenglan {

AccountOperationWorker::AccountOperationWorker(AccountService& service, Account account,
                                               Operation operation, QObject* parent)
    : QThread(parent), service_(service), account_(std::move(account)), operation_(operation) {
    // A queued connection copies the account into an event for the receiving thread, which needs
    // the type known to Qt's meta-type system.
    qRegisterMetaType<chenglan::Account>("chenglan::Account");
}

void AccountOperationWorker::run() {
    try {
        switch (operation_) {
            case Operation::ConfirmLogin:
                Q_EMIT succeeded(service_.confirm_login(account_));
                break;
            case Operation::Reread:
                Q_EMIT succeeded(service_.reread_account_from_current_page(account_));
                break;
            case Operation::OpenVisual:
                service_.open_visual(account_);
                Q_EMIT succeeded(account_);
                break;
        }
    } catch (const Error& e) {
        Q_EMIT failed(e.message());
    } catch (const std::exception& e) {
        // Nothing may cross the thread boundary; an unexpected fault still reaches the operator.
        Q_EMIT failed(QString::fromUtf8(e.what()));
    }
}

}  // namespace chenglan
