/*
 * Tests for JsonValue: parsing and its error messages, writing back with stringify, conversions,
 * member and element access, iteration, and copy and move behaviour. Text goes through three
 * helpers: parseError returns the ParseError message, parsed returns the value or lets the
 * exception escape, and errorOf returns the what() of any std::exception an action throws. The
 * expected strings show the parser's rules. A message names the routine that failed, the offending
 * byte and its zero-based offset, and a byte that is not printable is shown as x plus two hex
 * digits. Numbers that are not integers are written in scientific form with 21 fraction digits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DecimalCommaLocale.h"
#include "JsonValue.h"
#include "Util.h"

namespace {

std::string parseError(const std::string& text) {
    JsonValue value;
    try {
        value.parse(text);
    } catch (const JsonValue::ParseError& error) {
        // A failed parse must leave the value undefined rather than half filled.
        EXPECT_EQ(value.getTypeString(), "undefined");
        return error.what();
    }
    // A text that parses is reported by its written form, so an unexpected success shows what was
    // read.
    return "parsed as " + value.stringify();
}

JsonValue parsed(const std::string& text) {
    JsonValue value;
    value.parse(text);
    return value;
}

// Only std::exception and its subclasses are caught, so any other throw escapes the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

}  // namespace

TEST(JsonValue, ParseErrorsNameContextCharacterAndPosition) {
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\" :1}", "parseObject: Unexpected character 'x20' in stream at position 4"},
        {"{a:1}", "parseString: Unexpected character 'a' in stream at position 1"},
        {"{\"a\":1 \"b\":2}", "parseObject: Unexpected character '\"' in stream at position 7"},
        {"{\"a\":1, }", "parseString: Unexpected character '}' in stream at position 8"},
        {"{\"a\":1,", "parseObject: Unexpected character 'x00' in stream at position 7"},
        {"{\"a\":1", "parseObject: Unexpected character 'x00' in stream at position 6"},
        {"{", "parseObject: Unexpected character 'x00' in stream at position 1"},
        {"[1, ]", "parseValue: Unexpected character ']' in stream at position 4"},
        {"[,1]", "parseValue: Unexpected character ',' in stream at position 1"},
        {"[1 2]", "parseArray: Unexpected character '2' in stream at position 3"},
        {"[01]", "parseArray: Unexpected character '1' in stream at position 2"},
        {"[1", "parseArray: Unexpected character 'x00' in stream at position 2"},
        {"-", "parseNumber: Unexpected character 'x00' in stream at position 1"},
        {"-a", "parseNumber: Unexpected character 'a' in stream at position 1"},
        {"1e", "parseNumber: Unexpected character 'x00' in stream at position 2"},
        {"1e+x", "parseNumber: Unexpected character 'x' in stream at position 3"},
        {"\"a\\x\"", "parseString: Unexpected character 'x' in stream at position 3"},
        {"\"\\u12G4\"", "parseString: Unexpected character 'G' in stream at position 5"},
        {"\"a\tb\"", "parseString: Unexpected character 'x09' in stream at position 2"},
        {"\"abc", "parseString: Unexpected character 'x00' in stream at position 4"},
        {"\"x\\ud800\"", "parseString: Unexpected character '\\' in stream at position 2"},
        {"\"x\\ud800\\u0041\"", "parseString: Unexpected character '\\' in stream at position 2"},
        {"\"\\udc00\\ud800\"", "parseString: Unexpected character '\\' in stream at position 1"},
        {"\"ab\\", "parseString: Unexpected character 'x00' in stream at position 4"},
        {"", "parseValue: Unexpected character 'x00' in stream at position 0"},
        {"   ", "parseValue: Unexpected character 'x00' in stream at position 3"},
        {"tru", "parseValue: Unexpected character 't' in stream at position 0"},
        {"\xc3\xa9", "parseValue: Unexpected character 'xc3' in stream at position 0"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(parseError(text), message) << text;
}

TEST(JsonValue, ReadsAndWritesBack) {
    // Duplicate keys keep the last value, and a trailing comma is accepted only when the bracket
    // follows at once. \/ is written as /, a leading zero ends the number, and -0 is written as 0.
    // Integers past 64 bits are clamped: 2^64 becomes 18446744073709551615, and one below the
    // signed minimum becomes -9223372036854775808.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"b\":1,\"a\":[true,false,null]}", "{\"a\":[true,false,null],\"b\":1}"},
        {" [ 1 , {\"x\": null} ] trailing", "[1,{\"x\":null}]"},
        {"[1,2,]", "[1,2]"},
        {"{\"a\":1,}", "{\"a\":1}"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"\"a\\\"b\"", "\"a\\\"b\""},
        {"\"\\u00e9\\n\\/\"", "\"\xc3\xa9\\n/\""},
        {"\"h\xc3\xa9llo\"", "\"h\xc3\xa9llo\""},
        {"true false", "true"},
        {"01", "0"},
        {"-0", "0"},
        {"1.", "1.000000000000000000000e+00"},
        {"1e5", "1.000000000000000000000e+05"},
        {"-2.5E-1", "-2.500000000000000000000e-01"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "18446744073709551615"},
        {"-9223372036854775809", "-9223372036854775808"},
    };
    for (const auto& [text, written] : cases) EXPECT_EQ(parsed(text).stringify(), written) << text;
}

// Under a locale whose decimal sign is a comma, numbers are read and written as everywhere else.
TEST(JsonValue, NumbersDoNotFollowTheLocale) {
    const decimal_comma::Scope locale;
    const JsonValue metrics = parsed("{\"Pct_Q30_Bases_in_Filtered_R2\": 91.50, \"x\": -2.5E-1}");
    EXPECT_EQ(static_cast<double>(metrics["Pct_Q30_Bases_in_Filtered_R2"]), 91.5);
    EXPECT_EQ(metrics.stringify(),
              "{\"Pct_Q30_Bases_in_Filtered_R2\":9.150000000000000000000e+01,\"x\":-2.500000000000000000000e-01}");
    EXPECT_EQ(static_cast<std::string>(parsed("66.0")), "6.600000000000000000000e+01");
    // Rounding works on the stored binary value: 2.675 is held just below 2.675, so two digits
    // give 2.67, and the decimal sign stays a point under this locale.
    EXPECT_EQ(doubleToStringWithPrecision(91.5, 2), "91.50");
    EXPECT_EQ(doubleToStringWithPrecision(2.675, 2), "2.67");
}

TEST(JsonValue, EscapesAreDecodedAndTextRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("r\u0041n")", "rAn"},
        {R"("Lib\"1")", "Lib\"1"},
        {R"("a\\b\/c\td\ne\rf\bg\fh")", "a\\b/c\td\ne\rf\bg\fh"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000x")", std::string("\0x", 2)},
    };
    for (const auto& [text, decoded] : cases) {
        const JsonValue value = parsed(text);
        EXPECT_EQ(static_cast<std::string>(value), decoded) << text;
        // Writing and reading again gives back the same bytes, so stringify escapes whatever the
        // parser decodes.
        EXPECT_EQ(static_cast<std::string>(parsed(value.stringify())), decoded) << text;
    }
    // Escapes inside keys are decoded too, so the second member is stored and found under the key
    // lib.
    JsonValue document = parsed(R"({"Run_Base_Name": "run \"1\"", "li\u0062": ["\\x"]})");
    EXPECT_EQ(static_cast<std::string>(document["Run_Base_Name"]), "run \"1\"");
    EXPECT_EQ(static_cast<std::string>(document["lib"][0]), "\\x");
    EXPECT_EQ(parsed(document.stringify()).stringify(), document.stringify());
}

TEST(JsonValue, NestingIsLimited) {
    // MAX_NESTING brackets deep still parses. One more level fails at position 1000, the bracket
    // that would open level 1001.
    const std::string deepest = std::string(JsonValue::MAX_NESTING, '[') + std::string(JsonValue::MAX_NESTING, ']');
    EXPECT_EQ(parsed(deepest).stringify(), deepest);
    EXPECT_EQ(parseError("[" + deepest + "]"), "parseArray: Nesting deeper than 1000 levels at position 1000");
    // 1001 open braces fail before depth matters, because an object needs a quoted key right after
    // its brace.
    EXPECT_EQ(parseError(std::string(1001, '{')), "parseString: Unexpected character '{' in stream at position 1");
    std::string objects;
    for (int i = 0; i <= 1000; ++i) objects += "{\"a\":";
    // Each {"a": is 5 characters, so the 1001st object opens at position 5 times 1000, that is
    // 5000.
    EXPECT_EQ(parseError(objects), "parseObject: Nesting deeper than 1000 levels at position 5000");
}

TEST(JsonValue, ConversionsToNumbersAndText) {
    struct Case {
        const char* text;
        unsigned long asUnsigned;
        long asSigned;
        double asDouble;
        std::string asText;
    };
    // Integer -1 wraps to 2^64-1 as unsigned, while -2.5 gives 0 unsigned and -2 signed. 2.5
    // truncates to 2, 1e20 saturates to each type's maximum, and booleans give 1 and 0. Integers
    // keep their text form, and doubles use the scientific form.
    const Case cases[] = {
        {"42", 42, 42, 42.0, "42"},
        {"-1", 18446744073709551615ul, -1, -1.0, "-1"},
        {"2.5", 2, 2, 2.5, "2.500000000000000000000e+00"},
        {"-2.5", 0, -2, -2.5, "-2.500000000000000000000e+00"},
        {"1e20", 18446744073709551615ul, 9223372036854775807l, 1e20, "1.000000000000000000000e+20"},
        {"true", 1, 1, 1.0, "true"},
        {"false", 0, 0, 0.0, "false"},
    };
    for (const Case& c : cases) {
        const JsonValue value = parsed(c.text);
        EXPECT_EQ(static_cast<unsigned long>(value), c.asUnsigned) << c.text;
        EXPECT_EQ(static_cast<long>(value), c.asSigned) << c.text;
        EXPECT_DOUBLE_EQ(static_cast<double>(value), c.asDouble) << c.text;
        EXPECT_EQ(static_cast<std::string>(value), c.asText) << c.text;
    }
    // An array converts to its elements joined by commas, with nested arrays flattened and an
    // empty array adding nothing. An object gives [object Object].
    EXPECT_EQ(static_cast<std::string>(parsed("[[1,2],3,\"x\",[]]")), "1,2,3,x,");
    EXPECT_EQ(static_cast<std::string>(parsed("{\"a\":1}")), "[object Object]");
    EXPECT_EQ(static_cast<std::string>(parsed("null")), "null");
    EXPECT_EQ(static_cast<std::string>(parsed("\"a\\tb\"")), "a\tb");

    // Strings, null, arrays and objects refuse numeric conversion with std::bad_cast. An undefined
    // value refuses text and number conversion alike.
    for (const char* text : {"\"1\"", "null", "[1]", "{}"}) {
        EXPECT_THROW(static_cast<void>(static_cast<double>(parsed(text))), std::bad_cast) << text;
        EXPECT_THROW(static_cast<void>(static_cast<unsigned long>(parsed(text))), std::bad_cast) << text;
    }
    EXPECT_THROW(static_cast<void>(static_cast<std::string>(JsonValue())), std::bad_cast);
    EXPECT_THROW(static_cast<void>(static_cast<long>(JsonValue())), std::bad_cast);
}

TEST(JsonValue, MemberAccess) {
    JsonValue number = parsed("7");
    // Indexing a number by key throws, while indexing null by key turns it into an object holding
    // that key set to null.
    EXPECT_EQ(errorOf([&] { number["k"]; }), "Cannot access member key ( k ) from non-object type: number");

    JsonValue null = parsed("null");
    null["k"];
    EXPECT_EQ(null.getTypeString(), "object");
    EXPECT_EQ(null.keys(), std::vector<std::string>{"k"});
    EXPECT_EQ(null.stringify(), "{\"k\":null}");

    const JsonValue document = parsed("{\"b\":{\"c\":\"x\"},\"a\":2}");
    EXPECT_EQ(static_cast<std::string>(document["b"]["c"]), "x");
    // On a const object a missing key throws std::out_of_range from map::at instead of being
    // inserted.
    EXPECT_EQ(errorOf([&] { document["missing"]; }), "map::at");
    EXPECT_THROW(document["missing"], std::out_of_range);
    EXPECT_EQ(errorOf([&] { document["a"]["c"]; }), "Cannot access member key ( c ) from non-object type: number");
    // keys() returns the names in sorted order, whatever order they were read in.
    EXPECT_EQ(document.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(errorOf([&] { parsed("[]").keys(); }), "Operation 'keys()' is not defined for non-object type");
}

TEST(JsonValue, ElementAccess) {
    JsonValue array = parsed("[10,20,30]");
    // Negative indices count from the end, with -1 the last element, and going past -size throws.
    EXPECT_EQ(static_cast<long>(array[-3]), 10);
    EXPECT_EQ(static_cast<long>(array[-1]), 30);
    EXPECT_EQ(errorOf([&] { array[-4]; }), "Negative indices may not exceed the length of the array");
    EXPECT_THROW(array[-4], std::out_of_range);
    // A non-const index past the end grows the array and fills it with null: index 5 of three
    // elements gives six.
    array[5];
    EXPECT_EQ(array.size(), 6u);
    EXPECT_EQ(array.stringify(), "[10,20,30,null,null,null]");

    JsonValue fresh;
    // An undefined value indexed by number becomes an array.
    fresh[0] = std::string("first");
    EXPECT_EQ(fresh.stringify(), "[\"first\"]");
    JsonValue text = parsed("\"abc\"");
    EXPECT_EQ(errorOf([&] { text[0]; }), "Cannot access element from non-array type: string");
}

TEST(JsonValue, SizeAndIteration) {
    EXPECT_EQ(parsed("[1,2,3]").size(), 3u);
    // A string's size counts its characters, and an object's size counts its members.
    EXPECT_EQ(parsed("\"abc\"").size(), 3u);
    EXPECT_EQ(parsed("{\"a\":1,\"b\":2}").size(), 2u);
    // Scalars and undefined values have no size, and the message names the type.
    for (const char* text : {"1", "true", "null"}) {
        const std::string type = parsed(text).getTypeString();
        EXPECT_EQ(errorOf([&] { parsed(text).size(); }), "Operation 'size()' is not defined for type: " + type);
    }
    EXPECT_EQ(errorOf([] { JsonValue().size(); }), "Operation 'size()' is not defined for type: undefined");

    JsonValue object = parsed("{\"b\":2,\"a\":1,\"c\":3}");
    std::string seen;
    // Iterating an object visits its values in key order, so b:2, a:1, c:3 yields 123.
    for (JsonValue& member : object) seen += static_cast<std::string>(member);
    EXPECT_EQ(seen, "123");
    const JsonValue array = parsed("[3,2,1]");
    seen.clear();
    for (const JsonValue& element : array) seen += static_cast<std::string>(element);
    EXPECT_EQ(seen, "321");

    JsonValue number = parsed("1");
    const JsonValue& constNumber = number;
    // Non-iterable types throw from both begin and end, with separate messages for const and
    // non-const iterators.
    EXPECT_EQ(errorOf([&] { number.begin(); }), "Cannot create iterator for non-iterable type: number");
    EXPECT_EQ(errorOf([&] { constNumber.begin(); }), "Cannot create const iterator for non-iterable type: number");
    EXPECT_EQ(errorOf([] { JsonValue().end(); }), "Cannot create iterator for non-iterable type: undefined");
}

TEST(JsonValue, AssignedTextIsEscapedWhenWritten) {
    JsonValue document;
    document["s"] = std::string("a\"b\\c\n\x01/\xc3\xa9");
    // A std::string with an embedded NUL keeps only the part before it, which is why cut has size
    // 2.
    document["cut"] = std::string("ab\0cd", 5);
    document["plain"] = "word";
    // Members come out in key order: cut, plain, s.
    EXPECT_EQ(document.stringify(), "{\"cut\":\"ab\",\"plain\":\"word\",\"s\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\"}");
    EXPECT_EQ(static_cast<std::string>(document["s"]), "a\"b\\c\n\x01/\xc3\xa9");
    EXPECT_EQ(document["cut"].size(), 2u);

    // Written text reads back to the same document.
    EXPECT_EQ(parsed(document.stringify()).stringify(), document.stringify());

    // So are member names, read or given.
    JsonValue names = parsed(R"({"a\"b":1})");
    // A key given by assignment is escaped on writing just as a value is.
    names["c\"d\\e\n"] = std::string("x");
    EXPECT_EQ(names.stringify(), R"({"a\"b":1,"c\"d\\e\n":"x"})");
    EXPECT_EQ(names["a\"b"].getTypeString(), "number");
    EXPECT_EQ(parsed(names.stringify()).stringify(), names.stringify());
}

TEST(JsonValue, CopyMoveAndAssignment) {
    JsonValue original = parsed("{\"a\":[1,{\"b\":\"x\"}]}");
    // Copies are deep, so changing a nested member of the copy leaves the original as it was.
    JsonValue copy = original;
    copy["a"][1]["b"] = std::string("y");
    EXPECT_EQ(original.stringify(), "{\"a\":[1,{\"b\":\"x\"}]}");
    EXPECT_EQ(copy.stringify(), "{\"a\":[1,{\"b\":\"y\"}]}");

    JsonValue& self = copy;
    // Assigning a value to itself through a reference leaves it unchanged.
    copy = self;
    EXPECT_EQ(copy.stringify(), "{\"a\":[1,{\"b\":\"y\"}]}");

    JsonValue target = parsed("[1]");
    // The moved-from value becomes undefined.
    target = std::move(copy);
    EXPECT_EQ(target.stringify(), "{\"a\":[1,{\"b\":\"y\"}]}");
    EXPECT_EQ(copy.getTypeString(), "undefined");

    JsonValue moved(std::move(target));
    EXPECT_EQ(moved.getTypeString(), "object");
    EXPECT_EQ(target.getTypeString(), "undefined");

    // A member may take a copy of its own parent.
    moved["a"] = moved;
    // The member receives the document as it was before the assignment, not a copy that already
    // contains itself.
    EXPECT_EQ(moved.stringify(), "{\"a\":{\"a\":[1,{\"b\":\"y\"}]}}");
    // And take over one of its own members or elements.
    JsonValue document = parsed("{\"Filtered\":[[1,2],3],\"other\":\"x\"}");
    // The result equals the member's old value, even though the target owns that member.
    document = std::move(document["Filtered"]);
    EXPECT_EQ(document.stringify(), "[[1,2],3]");
    document = std::move(document[0]);
    EXPECT_EQ(document.stringify(), "[1,2]");
    // And a value its own text.
    JsonValue text = parsed("[\"q\"]");
    text = static_cast<std::string>(text[0]);
    EXPECT_EQ(text.stringify(), "\"q\"");

    JsonValue reparsed = parsed("[1,2]");
    // parse replaces the whole previous content rather than merging into it.
    reparsed.parse("{\"x\":true}");
    EXPECT_EQ(reparsed.stringify(), "{\"x\":true}");
    // A default-constructed, undefined value is written as null.
    EXPECT_EQ(JsonValue().stringify(), "null");
}
