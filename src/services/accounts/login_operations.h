#pragma once

#include <QString>

#include "net/devtools/browser.h"
#include "services/model/account.h"

// Pieces of the login operations of AccountService (declared in account_service.h) that the
// maintenance operations share.
namespace chenglan::login_ops {

// Attaches our DevTools client to the account's running browser, after making sure the
// browser answering on the port is this profile's: otherwise its cookies and pages belong to
// someone else. Fails with foreign_port_message (chrome_launch.h) or the client's error.
devtools::Browser attach_profile_browser(const Account& account);

}  // namespace chenglan::login_ops
