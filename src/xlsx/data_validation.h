#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <string>

namespace chenglan::xlsx {

// A data validation rule of a worksheet (ECMA-376 18.3.1.32), e.g. a dropdown list.
struct DataValidation {
    QString sqref;  // cells it covers: "F2:F2000", several ranges separated by blanks
    QString type = QStringLiteral("list");
    QString formula1;  // for a list: "\"关闭,打开\"" or a range such as "$A$1:$A$5"
    bool allow_blank = true;
    QString error_style = QStringLiteral("stop");  // stop, warning, information
    bool show_error_message = true;
    bool show_input_message = false;
    QString error_title;
    QString error;
    QString prompt_title;
    QString prompt;

    // A dropdown of fixed values: formula1 is the values joined by commas, in double quotes.
    // Throws chenglan::Error when a value holds a comma or the list exceeds Excel's 255 characters.
    static DataValidation list(const QString& sqref, const QStringList& values);
};

// Appends <dataValidations> for `rules` (nothing for none); `prefix` is the namespace prefix of
// the worksheet's elements ("" or "x:"). Throws chenglan::Error for a rule Excel would reject.
void append_data_validations(std::string& out, const QList<DataValidation>& rules,
                             const std::string& prefix = std::string());

}  // namespace chenglan::xlsx
