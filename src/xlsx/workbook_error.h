#pragma once

#include <QString>

#include "support/error.h"

namespace chenglan::xlsx {

// The workbook file itself could not be read or replaced (missing, no permission, held open by
// another program such as Excel). Callers that show their own message for a file in use ask
// permission_denied().
class WorkbookAccessError : public Error {
  public:
    WorkbookAccessError(const QString& message, bool permission_denied)
        : Error(message), permission_denied_(permission_denied) {}
    bool permission_denied() const { return permission_denied_; }

  private:
    bool permission_denied_;
};

// The name shown to the operator: the file name without its folder.
QString display_name(const QString& path);

// "无法读取表格文件“name”：不是有效的 xlsx 文件（detail）"
[[noreturn]] void throw_invalid_workbook(const QString& path, const QString& detail);

// "无法读取表格文件“name”：detail" for faults that are not about the file format.
[[noreturn]] void throw_unreadable_workbook(const QString& path, const QString& detail);

// Refuses Excel's owner file ("~$name.xlsx"), which is not a workbook.
void reject_owner_file(const QString& path);

}  // namespace chenglan::xlsx
