// The JSON truthiness rule and the lenient whole-number reader shared by every module.
#include <gtest/gtest.h>

#include "core/json_util.h"
#include "core/text_util.h"

namespace maelstrand {
namespace {

TEST(JsonTruthy, EmptyAndZeroValuesAreFalseEverythingElseTrue) {
    // Containers and texts are judged by size, not content: [0], {"a": null} and "0" are true
    // although what they hold looks false.
    for (const json& falsy : {json(nullptr), json(false), json(0), json(0.0), json(""),
                              json::array(), json::object()}) {
        EXPECT_FALSE(json_truthy(falsy)) << falsy.dump();
    }
    for (const json& truthy : {json(true), json(1), json(-1), json(0.5), json(" "), json("0"),
                               json::array({0}), json{{"a", nullptr}}}) {
        EXPECT_TRUE(json_truthy(truthy)) << truthy.dump();
    }
}

TEST(JsonToInt, ConvertsIntegersFractionsBooleansAndDecimalText) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    };
    // Fractions are cut toward zero, so -2.9 gives -2 and not -3. Text must be a whole number, so
    // "7.5" gives nothing. Values beyond 64 bits, such as 1e300, also give nothing instead of
    // wrapping.
    const Case cases[] = {
        {7, 7},        {-2.9, -2},          {2.9, 2},     {true, 1},
        {false, 0},    {"12", 12},          {" -4 ", -4}, {"+5", 5},
        {"7.5", {}},   {"x", {}},           {"", {}},     {"1 2", {}},
        {nullptr, {}}, {json::array(), {}}, {1e300, {}},  {"99999999999999999999", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_to_int(c.value), c.expected) << c.value.dump();
    // _safe_int hides a failure behind its default, 0 unless another is passed, where
    // _optional_int reports it as nullopt.
    EXPECT_EQ(_safe_int("7.5"), 0);
    EXPECT_EQ(_safe_int("x", 9), 9);
    EXPECT_EQ(_optional_int(""), std::nullopt);
    EXPECT_EQ(_optional_int("12"), 12);
}

TEST(Utf8, ValidationAndReplacement) {
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
    // C3 opens a two-byte sequence whose second byte is missing.
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // an overlong form
    // The bad byte becomes U+FFFD, which is EF BF BD. The literal is split because a hex escape
    // would otherwise take in the b as a further digit.
    EXPECT_EQ(utf8_replace_invalid("a\xFF"
                                   "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_THROW(require_utf8("\xFF"), Utf8DecodeError);
}

TEST(TrimText, RemovesAsciiAndUnicodeSpacesButNoUndecodableBytes) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // An incomplete sequence counts as content: in " x \xC2" the blank before C2 stays, since
    // trimming from the end stops at C2.
    const Case cases[] = {
        {" \t x y \r\n", "x y"},
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9", "x"},  // no-break, ideographic, paragraph
        {"\xE3\x80x", "\xE3\x80x"},                  // a sequence cut short stops trimming
        {" x \xC2", "x \xC2"},
        {"\xC0\xA0x", "\xC0\xA0x"},  // an overlong space is no space
        {"\xC2\xA0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trim_text(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace maelstrand
