#include "db/sort_key.hpp"

#include <gtest/gtest.h>

#include <string>

using veldana::db::natural_sort_key;

namespace {

std::string zeros(std::size_t n) { return std::string(n, '0'); }

TEST(NaturalSortKey, Table) {
    struct Row {
        std::string name;
        std::string key;
    };
    const Row rows[] = {
        {"IMG_0001.JPG", "img_000000000001.jpg"},
        {"a10b", "a000000000010b"},
        {"DSC 2.jpg", "dsc 000000000002.jpg"},
        {"DSC 10.jpg", "dsc 000000000010.jpg"},
        {"v1.2.10", "v000000000001.000000000002.000000000010"},
        {"000", zeros(12)},
        {"0", zeros(12)},
        {zeros(15) + "7", zeros(11) + "7"},
        {"photo", "photo"},
        {"", ""},
        {"\xC3\x89T\xC3\x89_07.JPG", "\xC3\xA9t\xC3\xA9_000000000007.jpg"},                      // ÉTÉ_07.JPG
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 5", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 000000000005"}, // ΟΔΟΣ 5, final ς
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                                // ΣΑ: not final, σ
        {"\xC4\xB0x", "i\xCC\x87x"},                                                             // İ → i + U+0307
        {"\xD9\xA1\xD9\xA2.jpg", "\xD9\xA1\xD9\xA2.jpg"},                                        // Arabic-Indic digits
        {"\xEF\xBC\x91\xEF\xBC\x92.jpg", "\xEF\xBC\x91\xEF\xBC\x92.jpg"},                        // fullwidth digits
        {"123456789012", "123456789012"},                                                        // 12 digits, copied
        {"1234567890123", "1234567890123"}, // 13 digits, copied whole
        {"0123456789012", "123456789012"},  // 13 with a leading zero
        {"x007y07z7", "x000000000007y000000000007z000000000007"},
    };
    for (const auto& row : rows) EXPECT_EQ(natural_sort_key(row.name), row.key) << row.name;
}

TEST(NaturalSortKey, OrdersNumbersByValueWhateverTheCase) {
    EXPECT_LT(natural_sort_key("DSC 2.jpg"), natural_sort_key("DSC 10.jpg"));
    EXPECT_LT(natural_sort_key("IMG_9"), natural_sort_key("img_10"));
    EXPECT_LT(natural_sort_key("img_9"), natural_sort_key("IMG_10"));
    // Beyond twelve significant digits numbers no longer compare by value.
    EXPECT_LT(natural_sort_key("1000000000000"), natural_sort_key("999999999999"));
}

} // namespace
