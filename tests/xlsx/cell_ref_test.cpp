/*
 * Checks the parsing and naming of A1-style references and the rewriting of references inside
 * formulas. Each test walks a table of cases. A valid reference is parsed and then named again, so
 * the two directions must be exact inverses; column numbers are checked where the name gains a
 * letter; formulas are shifted by a row and column offset and compared as text.
 */
#include <gtest/gtest.h>

#include "xlsx/cell_ref.h"
#include "xlsx/formula_shift.h"

using namespace chenglan::xlsx;

TEST(CellRef, ParsesOnlyWellFormedReferences) {
    struct Case {
        const char* text;
        int row;  // 0: must not parse
        int column;
    } cases[] = {
        {"A1", 1, 1},   {"Z9", 9, 26},  {"AA10", 10, 27},   {"XFD1048576", 1048576, 16384},
        {"M2", 2, 13},  {"XFE1", 0, 0}, {"A1048577", 0, 0}, {"AAAA1", 0, 0},
        {"1A", 0, 0},   {"A0", 0, 0},   {"A01", 0, 0},      {"a1", 0, 0},
        {"$A$1", 0, 0}, {"A", 0, 0},    {"1", 0, 0},        {"", 0, 0},
        {"A1 ", 0, 0},  {" A1", 0, 0},  {"A-1", 0, 0},      {"A1:B2", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ref = parse_cell_ref(std::string_view(c.text));
        if (c.row == 0) {
            EXPECT_FALSE(ref.has_value());
            continue;
        }
        ASSERT_TRUE(ref.has_value());
        EXPECT_EQ(ref->row, c.row);
        EXPECT_EQ(ref->column, c.column);
        EXPECT_EQ(cell_name(c.row, c.column), QString::fromLatin1(c.text));
    }
    // The QString overload gets a full-width letter here, which looks like a column letter but
    // must not count as one.
    EXPECT_FALSE(parse_cell_ref(QStringLiteral("Ａ1")).has_value());
}

TEST(CellRef, RangesAndColumnNames) {
    const auto range = parse_range(std::string_view("A1:L3"));
    ASSERT_TRUE(range);
    EXPECT_EQ(range->last.row, 3);
    EXPECT_EQ(range->last.column, 12);
    EXPECT_EQ(range_name(*range), QStringLiteral("A1:L3"));
    EXPECT_EQ(range_name(*parse_range(std::string_view("B2"))), QStringLiteral("B2"));
    EXPECT_FALSE(parse_range(std::string_view("B2:A1")));  // corners reversed
    EXPECT_FALSE(parse_range(std::string_view("A1:")));

    // Column names have no digit for zero: 26 is Z, 27 is AA, and 702 = 26 * 26 + 26 is ZZ, the
    // last name with two letters. Numbers outside 1 to 16384 give an empty name.
    const std::pair<int, const char*> names[] = {
        {1, "A"},    {26, "Z"},    {27, "AA"},     {52, "AZ"}, {53, "BA"},
        {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}, {0, ""},    {16385, ""}};
    for (const auto& [column, name] : names) {
        EXPECT_EQ(column_name(column), QString::fromLatin1(name)) << column;
    }
}

TEST(FormulaShift, MovesRelativeReferencesOnly) {
    // rows and columns say how far the formula moves. A $ pins the part behind it, so with 2 rows
    // and 1 column A$1 becomes B$1 and $A1 becomes $A3.
    struct Case {
        const char* formula;
        int rows;
        int columns;
        const char* expected;
    } cases[] = {
        {"LEN(B2)", 1, 0, "LEN(B3)"},
        {"A1+$A$1+$A1+A$1", 2, 1, "B3+$A$1+$A3+B$1"},
        {"SUM(A1:B2)", 3, 0, "SUM(A4:B5)"},
        {"LOG10(A1)", 1, 0, "LOG10(A2)"},  // a function named like a cell
        {"\"A1\"&A1", 1, 0, "\"A1\"&A2"},  // text in quotes stays
        {"'My A1'!A1+Sheet2!B2", 1, 1, "'My A1'!B2+Sheet2!C3"},
        {"SUM(A:A)+SUM(1:1)", 1, 1, "SUM(B:B)+SUM(2:2)"},  // whole columns and rows
        {"SUM($A:$A)", 1, 1, "SUM($A:$A)"},
        {"Table1[[#This Row],[A1]]+A1", 1, 0, "Table1[[#This Row],[A1]]+A2"},
        {"1.5E+10+A1", 1, 0, "1.5E+10+A2"},
        {"A1048576", 1, 0, "#REF!"},  // off the sheet
        {"_xlfn.XLOOKUP(A1,B:B,C:C)", 0, 1, "_xlfn.XLOOKUP(B1,C:C,D:D)"},
        {"TRUE+MyName+A1B", 1, 1, "TRUE+MyName+A1B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        EXPECT_EQ(shift_formula(c.formula, c.rows, c.columns), c.expected);
    }
}
