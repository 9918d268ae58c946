#pragma once

#include <QString>

// Helpers of the account maintenance operations of AccountService (declared in
// account_service.h).
namespace chenglan::account_maintenance {

// Whether `path`, with every link resolved, lies strictly inside `root` (also resolved). A path
// that does not exist, or a link that leads out of the root, is not inside.
bool lies_inside(const QString& path, const QString& root);

}  // namespace chenglan::account_maintenance
