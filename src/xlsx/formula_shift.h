#pragma once

#include <string>
#include <string_view>

namespace chenglan::xlsx {

// Moves the relative references of an A1-style formula by `rows` and `columns`, as Excel does when
// it copies a formula from one cell to another. Absolute parts ($A$1) stay; text in quotes,
// sheet names, function names and structured references are left alone; a reference pushed off
// the sheet becomes #REF!.
std::string shift_formula(std::string_view formula, int rows, int columns);

}  // namespace chenglan::xlsx
