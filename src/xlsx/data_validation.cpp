/*
 * Builds dropdown rules and writes validation rules as worksheet XML, holding them to Excel's
 * limits. Both the list builder and the writer go through the same check, so a rule whose public
 * fields were changed after it was built is examined again before it is written. A failed check
 * throws an Error that names the rule's cells.
 */
#include "xlsx/data_validation.h"

#include "support/error.h"
#include "xlsx/cell_ref.h"
#include "xlsx/xml_text.h"

namespace chenglan::xlsx {
namespace {

// Excel's limits; beyond them it reports the file as damaged.
constexpr int kMaxListFormula = 255;
constexpr int kMaxTitle = 32;
constexpr int kMaxMessage = 255;

// Throws at the first broken rule, so the order of the tests decides which message the user sees.
// Lengths are QString sizes, that is UTF-16 units: a character outside the basic plane counts as
// two.
void check(const DataValidation& rule) {
    const auto fail = [&](const QString& why) {
        throw Error(QStringLiteral("数据验证（%1）无效：%2").arg(rule.sqref, why));
    };
    const QStringList ranges = rule.sqref.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (ranges.isEmpty()) fail(QStringLiteral("没有指定单元格范围"));
    for (const QString& range : ranges) {
        if (!parse_range(range)) fail(QStringLiteral("单元格范围“%1”无效").arg(range));
    }
    static const QStringList types = {"none", "whole", "decimal",    "list",
                                      "date", "time",  "textLength", "custom"};
    if (!types.contains(rule.type)) fail(QStringLiteral("类型“%1”未知").arg(rule.type));
    static const QStringList styles = {"stop", "warning", "information"};
    if (!styles.contains(rule.error_style)) {
        fail(QStringLiteral("错误样式“%1”未知").arg(rule.error_style));
    }
    // Only a literal list is measured; a range such as $A$1:$A$5 does not start with a quote. The
    // - 2 leaves out the enclosing quotes, while a doubled quote inside the list counts as two.
    if (rule.type == QLatin1String("list") && rule.formula1.startsWith(QLatin1Char('"')) &&
        rule.formula1.size() - 2 > kMaxListFormula) {
        fail(QStringLiteral("下拉列表超过 Excel 允许的 %1 个字符").arg(kMaxListFormula));
    }
    if (rule.error_title.size() > kMaxTitle || rule.prompt_title.size() > kMaxTitle) {
        fail(QStringLiteral("标题超过 Excel 允许的 %1 个字符").arg(kMaxTitle));
    }
    if (rule.error.size() > kMaxMessage || rule.prompt.size() > kMaxMessage) {
        fail(QStringLiteral("提示文字超过 Excel 允许的 %1 个字符").arg(kMaxMessage));
    }
}

void attr(std::string& out, const char* name, const QString& value) {
    // An empty value leaves the attribute out altogether, which is how unset titles and messages
    // stay out of the XML.
    if (value.isEmpty()) return;
    out += ' ';
    out += name;
    out += "=\"";
    append_xml_text(out, value, true);
    out += '"';
}

}  // namespace

DataValidation DataValidation::list(const QString& sqref, const QStringList& values) {
    for (const QString& v : values) {
        if (v.contains(QLatin1Char(','))) {
            throw Error(QStringLiteral("下拉选项“%1”含有逗号，Excel 会把它拆成两项。").arg(v));
        }
    }
    DataValidation rule;
    rule.sqref = sqref;
    QString joined = values.join(QLatin1Char(','));
    // Inside a formula string a quote is written twice. This must come before the outer quotes are
    // added, or they would be doubled too: a"b becomes "a""b".
    joined.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    rule.formula1 = QLatin1Char('"') + joined + QLatin1Char('"');
    check(rule);
    return rule;
}

void append_data_validations(std::string& out, const QList<DataValidation>& rules,
                             const std::string& prefix) {
    if (rules.isEmpty()) return;
    // All rules are checked before anything is appended, so a rejected rule leaves `out` as it
    // was.
    for (const DataValidation& rule : rules) check(rule);
    out += '<' + prefix + "dataValidations count=\"" + std::to_string(rules.size()) + "\">";
    for (const DataValidation& rule : rules) {
        out += '<' + prefix + "dataValidation";
        // "none" is the schema's default type, so the attribute can be left out.
        attr(out, "type", rule.type == QLatin1String("none") ? QString() : rule.type);
        attr(out, "errorStyle", rule.error_style);
        if (rule.allow_blank) out += " allowBlank=\"1\"";
        if (rule.show_input_message) out += " showInputMessage=\"1\"";
        if (rule.show_error_message) out += " showErrorMessage=\"1\"";
        attr(out, "errorTitle", rule.error_title);
        attr(out, "error", rule.error);
        attr(out, "promptTitle", rule.prompt_title);
        attr(out, "prompt", rule.prompt);
        // Splitting and rejoining reduces runs of blanks to one: "A1  B2" is written as "A1 B2".
        attr(out, "sqref", rule.sqref.split(QLatin1Char(' '), Qt::SkipEmptyParts).join(' '));
        out += '>';
        if (!rule.formula1.isEmpty()) {
            out += '<' + prefix + "formula1>";
            append_xml_text(out, rule.formula1);
            out += "</" + prefix + "formula1>";
        }
        out += "</" + prefix + "dataValidation>";
    }
    out += "</" + prefix + "dataValidations>";
}

}  // namespace chenglan::xlsx
