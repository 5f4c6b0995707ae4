#include "server/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/platform.h"
#include "server/messages.h"

namespace tamvik::json {
namespace {

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Asks Python's json.dumps (default arguments) for the encoding of each byte string,
// decoded as UTF-8 with replacement: the independent oracle of the wire format.
std::vector<std::string> python_dumps(const std::vector<std::string>& inputs) {
    char path[] = "/tmp/tamvik-json-oracle-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string body;
    for (auto& s : inputs)
        body += hex(s) + "\n";
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    std::string cmd =
        std::string(
            "/usr/bin/python3 -c \"import sys, json\n"
            "for line in open(sys.argv[1]):\n"
            "    print(json.dumps(bytes.fromhex(line.strip()).decode('utf-8', 'replace')))\" ") +
        path;
    std::FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<std::string> out;
    char buf[1 << 16];
    std::string acc;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        acc.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    std::istringstream lines(acc);
    for (std::string line; std::getline(lines, line);)
        out.push_back(line);
    return out;
}

TEST(JsonWriter, StringsMatchPythonIncludingInvalidUtf8) {
    // Under Wine the Windows build cannot start the build host's Python, the oracle here: the
    // writer is the same code on both systems, and the Linux run compares it.
    if (platform::is_windows()) GTEST_SKIP() << "the Python oracle is a program of the Linux host";
    std::vector<std::string> inputs = {
        "",
        "plain",
        "\xe2\x80\x94",
        "quote\" back\\slash /slash",
        "\n\r\t\b\f",
        std::string("\0\x01\x1f\x7f", 4),
        "\xf0\x9f\x98\x80 emoji",
        "\xc3\xa9t\xc3\xa9",
        "\xff",
        "\xc0\xaf",
        "\xe2\x80",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\xf0\x9f\x98",
        "a\xe2\x28\xa1"
        "b",
        "\x80\x80\x80",
        "\xf8\x88\x80\x80\x80",
    };
    std::mt19937 rng(1234);
    for (int i = 0; i < 300; ++i) {
        std::string s;
        int len = rng() % 12;
        for (int k = 0; k < len; ++k) {
            switch (rng() % 4) {
                case 0:
                    s += static_cast<char>(rng() % 128);
                    break;
                case 1:
                    s += static_cast<char>(0x80 + rng() % 128);
                    break;
                case 2:
                    s += "\xe4\xb8\xad";
                    break;
                default:
                    s += static_cast<char>(0xc0 + rng() % 64);
            }
        }
        inputs.push_back(s);
    }
    auto expected = python_dumps(inputs);
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(dump(Value(inputs[i])), expected[i]) << "input hex " << hex(inputs[i]);
}

TEST(JsonWriter, MessageLayout) {
    EXPECT_EQ(server::heartbeat_message(), R"({"type": "heartbeat"})");
    Object o = object({{"type", "x"},
                       {"list", Array{Value(1), Value("a"), Value(nullptr), Value(true)}},
                       {"obj", object({{"k", Array{}}, {"e", Object{}}})}});
    EXPECT_EQ(dump(o), R"({"type": "x", "list": [1, "a", null, true], "obj": {"k": [], "e": {}}})");
}

TEST(JsonWriter, StatusResponseTimeRoundsHalfToEven) {
    struct Case {
        bool up;
        std::optional<double> ms;
        const char* expected;
    } cases[] = {
        {true, 12.5, R"({"type": "status", "deviceId": 3, "status": "up", "responseTimeMs": 12})"},
        {true, 13.5, R"({"type": "status", "deviceId": 3, "status": "up", "responseTimeMs": 14})"},
        {true, 0.49, R"({"type": "status", "deviceId": 3, "status": "up", "responseTimeMs": 0})"},
        {false, 12.0, R"({"type": "status", "deviceId": 3, "status": "down"})"},
        {true, std::nullopt, R"({"type": "status", "deviceId": 3, "status": "up"})"},
    };
    for (auto& c : cases)
        EXPECT_EQ(server::status_message(Value(3), c.up, c.ms), c.expected);
}

TEST(JsonWriter, HalfToEvenRoundingMatchesTheFpuOnEdgesAndRandomValues) {
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.5,
                                  1.5,
                                  2.5,
                                  -0.5,
                                  -1.5,
                                  -2.5,
                                  0.49999,
                                  1e-300,
                                  -1e-300,
                                  1234567.5,
                                  4.5e15,
                                  4503599627370495.5,
                                  -4503599627370495.5,
                                  4503599627370496.0,
                                  9.2e18,
                                  -9.2e18};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-1e7, 1e7);
    for (int i = 0; i < 100000; ++i)
        values.push_back(i % 2 ? wide(rng) : std::floor(wide(rng)) + 0.5);
    for (double v : values)
        ASSERT_EQ(server::round_half_even(v), static_cast<long long>(std::nearbyint(v)))
            << std::hexfloat << v;
}

TEST(JsonReader, EchoedIdsKeepTheirExactValue) {
    for (const char* id :
         {"7", "\"7\"", "123456789012345678901234567890", "-0", "1.50", "1E2", "null", "{\"a\": 1}"}) {
        Value msg = parse(std::string("{\"requestId\": ") + id + "}");
        EXPECT_EQ(dump(*msg.get("requestId")), id);
    }
}

TEST(JsonReader, DuplicateKeysLastWinsAndEscapes) {
    Value v = parse(R"({"a": 1, "b": 2, "a": "three", "s": "\u00e9\ud83d\ude00\/\n", "lone": "\ud800x"})");
    EXPECT_EQ(v.get("a")->as_string(), "three");
    EXPECT_EQ(v.as_object().size(), 4u);
    EXPECT_EQ(v.get("s")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80/\n");
    EXPECT_EQ(v.get("lone")->as_string(), "\xef\xbf\xbdx");
}

TEST(JsonReader, RejectsMalformedInput) {
    const std::string cases[] = {"",
                                 "{",
                                 "[1,]",
                                 "{\"a\" 1}",
                                 "{\"a\": 1,}",
                                 "01",
                                 "1.",
                                 "-",
                                 "1e",
                                 "tru",
                                 "\"unterminated",
                                 "\"bad \\x escape\"",
                                 std::string("\"ctl \x01\""),
                                 "\"\xff\"",
                                 "{} {}",
                                 "[1] x",
                                 "nan",
                                 "Infinity",
                                 "'single'"};
    for (auto& c : cases)
        EXPECT_THROW(parse(c), ParseError) << c;
    // Deep nesting must fail cleanly instead of exhausting the stack.
    EXPECT_THROW(parse(std::string(100000, '[')), ParseError);
    EXPECT_NO_THROW(parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonReader, EmptyValues) {
    struct Case {
        const char* json;
        bool empty;
    } cases[] = {{"null", true},   {"false", true},
                 {"0", true},      {"0.0", true},
                 {"-0", true},     {"\"\"", true},
                 {"[]", true},     {"{}", true},
                 {"true", false},  {"1", false},
                 {"\"0\"", false}, {"\" \"", false},
                 {"[0]", false},   {"{\"a\": null}", false},
                 {"0.001", false}};
    EXPECT_TRUE(is_empty(nullptr));
    for (auto& c : cases) {
        Value v = parse(c.json);
        EXPECT_EQ(is_empty(&v), c.empty) << c.json;
    }
}

TEST(JsonReader, WholeNumberReading) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"7", 7},
        {"7.9", 7},
        {"-7.9", -7},
        {"45.9", 45},
        {"1e2", 100},
        {"-0.5", 0},
        {"\"60\"", 60},
        {"\" 60 \"", 60},
        {"\"+5\"", 5},
        {"\"-12\"", -12},
        {"true", 1},
        {"false", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"-1e19", std::nullopt},
        {"1e400", std::nullopt},
        {"\"9223372036854775808\"", std::nullopt},
        {"\"abc\"", std::nullopt},
        {"\"1.5\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"6 0\"", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (auto& c : cases) {
        Value v = parse(c.json);
        EXPECT_EQ(whole_number(&v), c.expected) << c.json;
    }
}

TEST(JsonReader, PortReading) {
    struct Case {
        const char* json;
        std::optional<int> expected;
    } cases[] = {{"0", 161},
                 {"null", 161},
                 {"\"\"", 161},
                 {"\"1161\"", 1161},
                 {"22", 22},
                 {"65535", 65535},
                 {"65536", std::nullopt},
                 {"-1", std::nullopt},
                 {"\"x\"", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    EXPECT_EQ(port_or(nullptr, 161), 161);
    for (auto& c : cases) {
        Value v = parse(c.json);
        EXPECT_EQ(port_or(&v, 161), c.expected) << c.json;
    }
}

TEST(JsonReader, DisplayText) {
    Value s = parse(R"({"m": "  spaced  ", "n": null, "b": true, "x": 5})");
    EXPECT_EQ(display_text(s.get("m")), "  spaced  ");
    EXPECT_EQ(display_text(s.get("n")), "None");
    EXPECT_EQ(display_text(nullptr), "None");
    EXPECT_EQ(display_text(s.get("b")), "True");
    EXPECT_EQ(display_text(s.get("x")), "5");
}

}  // namespace
}  // namespace tamvik::json

namespace tamvik::json {
namespace {

// Bytes the allocator holds for the program right now.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    return mallinfo2().uordblks;
#else
    return 0;
#endif
}

// A large list of long texts that fails at its very end, as a hostile or broken frame would.
std::string failing_frame() {
    std::string text = R"({"type": "device_list", "devices": [)";
    for (int i = 0; i < 40000; ++i) {
        if (i) text += ", ";
        text += R"({"id": )" + std::to_string(i) +
                R"(, "name": "a device name long enough to need its own storage )" + std::to_string(i) +
                "\"}";
    }
    return text + ", NaN]}";
}

TEST(JsonReader, FailedParseKeepsNoMemory) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__GLIBC__)
    GTEST_SKIP() << "no way to read the allocator's figures here";
#endif
    const std::string frame = failing_frame();
    ASSERT_GT(frame.size(), 3u << 20);
    EXPECT_THROW(parse(frame), ParseError);  // warms up whatever a parse keeps by design
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 5; ++i)
        EXPECT_THROW(parse(frame), ParseError);
    const std::size_t after = heap_in_use();
    // At most the small pool of reusable chunks may remain, never the parsed values.
    EXPECT_LT(after, before + (1u << 20)) << "before " << before << ", after " << after;
}

TEST(JsonReader, DuplicateKeysInSmallAndLargeObjects) {
    // The last value counts, at the place of the first; small and large objects take
    // different paths to find the earlier key.
    for (int keys : {3, 16, 17, 1000, 20000}) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i)
            text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        // Every key once more, then the first again: all replaced, none appended.
        for (int i = 0; i < keys; ++i)
            text += "\"k" + std::to_string(i) + "\": \"again " + std::to_string(i) + "\", ";
        text += "\"k0\": \"last\", \"new\": null}";
        const Value v = parse(text);
        ObjectView o = v.as_object();
        ASSERT_EQ(o.size(), static_cast<std::size_t>(keys) + 1) << keys;
        std::size_t i = 0;
        for (auto [key, value] : o) {
            if (i < static_cast<std::size_t>(keys)) {
                EXPECT_EQ(key, "k" + std::to_string(i));
                EXPECT_EQ(value.as_string(), i == 0 ? "last" : "again " + std::to_string(i)) << keys;
            } else {
                EXPECT_EQ(key, "new");
                EXPECT_TRUE(value.is_null());
            }
            ++i;
        }
    }
    // Keys that differ only inside, and keys that are prefixes of each other.
    Value v = parse(R"({"ab": 1, "a": 2, "abc": 3, "axb": 4, "a": 5, "": 6, "": 7})");
    EXPECT_EQ(dump(v), R"({"ab": 1, "a": 5, "abc": 3, "axb": 4, "": 7})");
    // An empty key first in a frame, before anything else has a place in it.
    EXPECT_EQ(dump(parse(R"({"": 1, "": 2})")), R"({"": 2})");
}

TEST(JsonReader, StructureAcrossBlockBoundariesAndLookalikeTexts) {
    // Escapes, quoted brackets and commas land at every offset of the reader's 64-byte blocks:
    // a miscounted container would fail to parse or lose a member.
    for (std::size_t pad = 0; pad < 140; ++pad) {
        std::string text =
            "{\"p\": \"" + std::string(pad, 'x') +
            R"(", "e": "a\\", "q": "\"[,{]}", "b": "\\\\\"", "n": [1, {"k": [ ]}, 2, []], "z": "\\"})";
        Value v;
        ASSERT_NO_THROW(v = parse(text)) << pad;
        ASSERT_EQ(v.as_object().size(), 6u) << pad;
        EXPECT_EQ(v.get("e")->as_string(), "a\\") << pad;
        EXPECT_EQ(v.get("q")->as_string(), "\"[,{]}") << pad;
        EXPECT_EQ(v.get("b")->as_string(), "\\\\\"") << pad;
        EXPECT_EQ(dump(*v.get("n")), R"([1, {"k": []}, 2, []])") << pad;
        EXPECT_EQ(v.get("z")->as_string(), "\\") << pad;
    }
    // Texts alike in length and in their first, middle and last bytes stay apart.
    std::string text = "[";
    std::vector<std::string> expected;
    for (std::size_t len : {3u, 8u, 9u, 17u, 24u, 33u})
        for (std::size_t at = 1; at + 1 < len; ++at) {
            if (at == len / 2) continue;
            std::string t(len, 'a');
            t[at] = 'b';
            expected.push_back(t);
            text += "{\"" + t + "\": \"" + t + "\"}, ";
        }
    text += "null]";
    const Value v = parse(text);
    ArrayView a = v.as_array();
    ASSERT_EQ(a.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        MemberRef m = *a[i].as_object().begin();
        EXPECT_EQ(m.first, expected[i]);
        EXPECT_EQ(m.second.as_string(), expected[i]);
    }
}

TEST(JsonReader, RecordsReadAlikeInSmallAndLargeLists) {
    // Records whose keys change from one to the next at the same place: the reader guesses
    // each key from the record before, and must not take a longer, shorter or escaped key
    // for the guess, nor miss a duplicate hidden behind one.
    struct Case {
        const char* record;
        const char* expected;
    } cases[] = {
        {R"({"name": 1, "id": "a"})", R"({"name": 1, "id": "a"})"},
        {R"({"nam": 2, "id": "b"})", R"({"nam": 2, "id": "b"})"},
        {R"({"names": 3, "id": "c"})", R"({"names": 3, "id": "c"})"},
        {R"({"n\u0061me": 4, "i\"d": "d"})", R"({"name": 4, "i\"d": "d"})"},
        {R"({"name": 5, "i\"d": "e"})", R"({"name": 5, "i\"d": "e"})"},
        {R"({"name": 6, "name": "f"})", R"({"name": "f"})"},
        {R"({"id": 7, "name": 8, "id": 9})", R"({"id": 9, "name": 8})"},
        {R"({"id": 7, "name": 8, "nam\u0065": 10})", R"({"id": 7, "name": 10})"},
        {R"({"": 11, "\u00e9": [], "": {}})", R"({"": {}, "\u00e9": []})"},
        {R"({"name": {"name": {"name": 12}}, "id": [{"id": 13}, {"id": 14, "id": 15}]})",
         R"({"name": {"name": {"name": 12}}, "id": [{"id": 13}, {"id": 15}]})"},
    };
    // The same records at the head of a list too long to gather at once, which is read in
    // two passes.
    for (std::size_t filler : {0u, 50000u}) {
        std::string text = "[";
        for (const Case& c : cases)
            text += std::string(c.record) + ", ";
        for (std::size_t i = 0; i < filler; ++i)
            text += R"({"name": 0, "id": "x"}, )";
        text += "null]";
        const Value v = parse(text);
        ArrayView a = v.as_array();
        ASSERT_EQ(a.size(), std::size(cases) + filler + 1) << filler;
        for (std::size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(dump(a[i]), cases[i].expected) << cases[i].record << ", filler " << filler;
        if (filler) {
            EXPECT_EQ(dump(a[std::size(cases) + filler - 1]), R"({"name": 0, "id": "x"})");
        }
    }
}

TEST(JsonReader, ErrorsAreTheSameInSmallAndLargeLists) {
    // A short frame and one too long to gather are read differently; what they report of
    // the same fault must not differ.
    const char* faults[][2] = {
        {"[}]", "Expecting value"},
        {"[1 2]", "Expecting ',' delimiter"},
        {"{\"a\": 1 \"b\": 2}", "Expecting ',' delimiter"},
        {"{\"a\" 1}", "Expecting ':' delimiter"},
        {"{1: 2}", "Expecting property name enclosed in double quotes"},
        {"[\"\\x\"]", "Invalid \\escape"},
        {"[-]", "Expecting value"},
        {"[1.]", "Expecting digits after the decimal point"},
    };
    for (std::size_t filler : {0u, 50000u}) {
        std::string head = "[";
        for (std::size_t i = 0; i < filler; ++i)
            head += "0, ";
        for (auto& [fault, message] : faults) {
            std::string small(fault);
            std::string expected;
            try {
                parse(small);
                ADD_FAILURE() << small << " parsed";
            } catch (const ParseError& e) {
                expected = e.what();
            }
            ASSERT_EQ(expected.rfind(message, 0), 0u) << small << ": " << expected;
            // The same fault one level down, after the filler.
            const std::size_t at = std::stoul(expected.substr(expected.rfind(' ') + 1));
            try {
                parse(head + small + "]");
                ADD_FAILURE() << small << " parsed, filler " << filler;
            } catch (const ParseError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string(message) + ": char " + std::to_string(head.size() + at))
                    << small << ", filler " << filler;
            }
        }
    }
}

TEST(JsonValue, CopiesOutliveTheParsedFrame) {
    Value id, name, list, copy_of_small;
    {
        Value frame = parse(
            R"({"devices": [{"id": 123456789012345678901234567890, "name": "a name longer than sixteen bytes"}], "n": -0})");
        const Value& device = frame.get("devices")->as_array()[0];
        id = *device.get("id");
        name = *device.get("name");
        list = *frame.get("devices");
        copy_of_small = *frame.get("n");
    }
    EXPECT_EQ(dump(id), "123456789012345678901234567890");
    EXPECT_EQ(name.as_string(), "a name longer than sixteen bytes");
    EXPECT_EQ(dump(list),
              R"([{"id": 123456789012345678901234567890, "name": "a name longer than sixteen bytes"}])");
    EXPECT_EQ(dump(copy_of_small), "-0");
}

TEST(JsonValue, EditingACopyLeavesTheOriginal) {
    const Value frame = parse(R"([{"id": 1, "ipAddress": "10.0.0.1"}, {"id": 2, "ipAddress": "10.0.0.2"}])");
    Array moved = frame.as_array();
    moved[1].as_object().set("ipAddress", Value("10.0.0.9"));
    moved[1].as_object().set("extra", Value(true));
    EXPECT_EQ(dump(frame), R"([{"id": 1, "ipAddress": "10.0.0.1"}, {"id": 2, "ipAddress": "10.0.0.2"}])");
    EXPECT_EQ(dump(Value(moved)),
              R"([{"id": 1, "ipAddress": "10.0.0.1"}, {"id": 2, "ipAddress": "10.0.0.9", "extra": true}])");

    // Two copies of a built value share it until one is edited.
    Value a = Value(Array{Value(1), Value("x")});
    Value b = a;
    b.as_array().push_back(Value(nullptr));
    EXPECT_EQ(dump(a), R"([1, "x"])");
    EXPECT_EQ(dump(b), R"([1, "x", null])");
}

TEST(JsonValue, BuiltAndParsedValuesCompareAlike) {
    const char* text =
        R"({"a": [1, "two", null, true, {"b": {}}], "long text of a key": "and a long text value"})";
    Value built =
        object({{"a", Array{Value(1), Value("two"), Value(nullptr), Value(true), object({{"b", Object{}}})}},
                {"long text of a key", "and a long text value"}});
    Value parsed = parse(text);
    EXPECT_EQ(parsed, built);
    EXPECT_EQ(dump(built), text);
    EXPECT_FALSE(parsed ==
                 parse(R"({"a": [1, "two", null, true, {"b": {}}], "long text of a key": "other"})"));
    EXPECT_FALSE(
        parsed ==
        parse(R"({"long text of a key": "and a long text value", "a": [1, "two", null, true, {"b": {}}]})"));
    EXPECT_THROW((void)parsed.as_string(), std::bad_variant_access);
    EXPECT_THROW((void)parsed.get("a")->as_object(), std::bad_variant_access);
}

}  // namespace
}  // namespace tamvik::json
