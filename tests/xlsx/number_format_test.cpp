/*
 * Checks how a number format decides whether a cell is a date, and how numbers, serial dates and
 * ISO dates turn into text. The format, given as a built-in id or as a custom code, yields a
 * DateStyle; serial_date_text takes such a style to choose between a date with its time, a time
 * alone and elapsed hours.
 */
#include <gtest/gtest.h>

#include "xlsx/number_format.h"

using namespace chenglan::xlsx;

TEST(NumberFormat, BuiltInDateIds) {
    for (int id : {14, 15, 16, 17, 22, 27, 28, 29, 30, 31, 36, 50, 51, 52, 53, 54, 57, 58}) {
        EXPECT_EQ(builtin_date_style(id), DateStyle::DateTime) << id;
    }
    for (int id : {18, 19, 20, 21, 32, 33, 34, 35, 45, 47, 55, 56}) {
        EXPECT_EQ(builtin_date_style(id), DateStyle::TimeOnly) << id;
    }
    // Elapsed time is kept apart from TimeOnly because its hours may run past 24, as in 36:00:00.
    EXPECT_EQ(builtin_date_style(46), DateStyle::Elapsed);
    for (int id : {0, 1, 2, 9, 10, 11, 12, 13, 23, 37, 44, 48, 49, 59, 164}) {
        EXPECT_EQ(builtin_date_style(id), DateStyle::None) << id;
    }
}

TEST(NumberFormat, CustomCodesWithDateTokens) {
    // Date letters count only where they act as format tokens. Those in quotes, after a backslash
    // or in a colour or currency bracket do not, while h or mm alone in brackets means elapsed
    // time.
    struct Case {
        const char* code;
        DateStyle style;
    } cases[] = {
        {"yyyy-mm-dd h:mm:ss", DateStyle::DateTime},
        {"yyyy-mm-dd", DateStyle::DateTime},
        {"yyyy\"年\"m\"月\"d\"日\"", DateStyle::DateTime},
        {"[$-804]yyyy/m/d", DateStyle::DateTime},
        {"[Red]dd/mm/yyyy", DateStyle::DateTime},
        {"mmm", DateStyle::DateTime},  // a month on its own
        {"h:mm AM/PM", DateStyle::TimeOnly},
        {"mm:ss", DateStyle::TimeOnly},
        {"[h]:mm:ss", DateStyle::Elapsed},
        {"[mm]:ss", DateStyle::Elapsed},
        {"上午/下午h\"时\"mm\"分\"", DateStyle::TimeOnly},
        {"General", DateStyle::None},
        {"0.00%", DateStyle::None},
        {"#,##0.00_);[Red](#,##0.00)", DateStyle::None},
        {"General;[Red]-General", DateStyle::None},
        {"0 \"days\"", DateStyle::None},  // letters in quotes
        {"0\\d", DateStyle::None},        // an escaped letter
        {"0.00E+00", DateStyle::None},
        {"[$USD-409] #,##0", DateStyle::None},
        {"_(* #,##0_);_(* \\(#,##0\\)", DateStyle::None},
        {"@", DateStyle::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_code_date_style(c.code), c.style) << c.code;
    }
}

TEST(NumberFormat, NumbersReadAsTheirShortestText) {
    // A number gets the fewest digits that read back as the same double, which is why 0.1 stays
    // short and 0.30000000000000004 does not. Negative zero loses its sign, and 1e20 is still
    // written out while 1e21 takes an exponent.
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {3, "3"},
        {3.0, "3"},
        {-0.0, "0"},
        {-42, "-42"},
        {0.1, "0.1"},
        {2.0 / 3, "0.6666666666666666"},
        {1e-05, "1e-05"},
        {123456789012.0, "123456789012"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_text(c.value), QString::fromLatin1(c.text)) << c.value;
    }
}

TEST(NumberFormat, SerialDates) {
    // The whole part of a serial counts days and the fraction is the time of day, rounded to the
    // second: 0.375 * 24 is 9 hours. The 1904 system starts 1462 days later, so 44255 there is the
    // same day as 45717 here. TimeOnly leaves out the date for 0.375 but shows it for 1.5.
    struct Case {
        double serial;
        bool date1904;
        DateStyle style;
        const char* text;  // "" when no date
    } cases[] = {
        {45717.37569444444, false, DateStyle::DateTime, "2025-03-01 09:01:00"},
        {45717, false, DateStyle::DateTime, "2025-03-01 00:00:00"},
        {45717.376041666, false, DateStyle::DateTime, "2025-03-01 09:01:30"},  // 29.999 s
        {45717.999999999, false, DateStyle::DateTime,
         "2025-03-02 00:00:00"},  // rounds into the next day
        {1, false, DateStyle::DateTime, "1900-01-01 00:00:00"},
        {59, false, DateStyle::DateTime, "1900-02-28 00:00:00"},
        {61, false, DateStyle::DateTime, "1900-03-01 00:00:00"},  // after Excel's 29 Feb 1900
        {0.375, false, DateStyle::TimeOnly, "09:00:00"},
        {1.5, false, DateStyle::TimeOnly, "1900-01-01 12:00:00"},
        {1.5, false, DateStyle::Elapsed, "36:00:00"},
        {0.0006944444, false, DateStyle::Elapsed, "0:01:00"},
        {44255.37569444444, true, DateStyle::DateTime, "2025-03-01 09:01:00"},
        {0, true, DateStyle::DateTime, "1904-01-01 00:00:00"},
        {-1, false, DateStyle::DateTime, ""},
        {2958466, false, DateStyle::DateTime, ""},  // after 9999-12-31
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serial_date_text(c.serial, c.date1904, c.style), QString::fromLatin1(c.text))
            << c.serial;
    }
}

TEST(NumberFormat, IsoDateCells) {
    EXPECT_EQ(iso_date_text(QStringLiteral("2025-03-01T09:01:00")),
              QStringLiteral("2025-03-01 09:01:00"));
    // The fraction .600 rounds up to the next second, and the Z is dropped without shifting the
    // time.
    EXPECT_EQ(iso_date_text(QStringLiteral("2025-03-01T09:01:00.600Z")),
              QStringLiteral("2025-03-01 09:01:01"));
    EXPECT_EQ(iso_date_text(QStringLiteral("2025-03-01")), QStringLiteral("2025-03-01 00:00:00"));
    EXPECT_EQ(iso_date_text(QStringLiteral("09:01:05")), QStringLiteral("09:01:05"));
    EXPECT_EQ(iso_date_text(QStringLiteral("soon")), QString());
}
