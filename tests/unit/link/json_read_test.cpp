/*
 * Runs the two JSON decoders over accepted and refused texts and compares the fields they fill in.
 * Both match keys without regard to case, skip unknown keys and treat null as absent, but refuse a
 * known key whose value has the wrong type. They differ at the end of the text: decodeCreate stops
 * after the first value, while decodeWelcome allows only white space there.
 */
#include <gtest/gtest.h>

#include "link/json_read.hpp"

using namespace kestrune::link;

TEST(JsonRead, CreateBodies) {
    struct Case {
        std::string body;
        bool ok;
        std::string name, version;
        bool hidden;
    };
    // Decoding does not judge the content: versions such as "1" and "k" pass through unchanged.
    // Key escapes are decoded before matching, and when a key repeats, in whatever case, the last
    // value wins, so name "a" then Name "b" gives "b".
    const Case cases[] = {
        {R"({"name":"a","version":"2.98","hidden":true})", true, "a", "2.98", true},
        {R"({"NAME":"a","Version":"1","HIDDEN":true})", true, "a", "1", true},
        {R"({"ver\u017fion":"k"})", true, "", "k", false},  // long s folds to s
        {R"({"name":"a","name":"b"})", true, "b", "", false},
        {R"({"name":"a","Name":"b"})", true, "b", "", false},
        {R"({"name":null,"hidden":null})", true, "", "", false},
        {R"({"x":[1,{"y":[[]]},"s",null,true,1.5e9,-1,18446744073709551616],"name":"n"})", true, "n", "", false},
        {R"({"x":{"name":"inner"},"name":"outer"})", true, "outer", "", false},
        {R"({"hidden":"true"})", false, "", "", false},
        {R"({"name":5})", false, "", "", false},
        {R"({"name":{}})", false, "", "", false},
        {R"({"name":["a"]})", false, "", "", false},
        {R"({"hidden":1})", false, "", "", false},
        {R"({"name":"a\u00e9\n\"\\\/\ud83d\ude00"})", true, "a\u00e9\n\"\\/\U0001F600", "", false},
        {"{\"name\":\"a\xff\"}", true, "a\xef\xbf\xbd", "", false},
        {R"({"name":"a"} trailing garbage {)", true, "a", "", false},  // only the first value counts
        {R"({"name":"a")", false, "", "", false},                       // cut short
        {"null", true, "", "", false},
        {"[]", false, "", "", false},
        {"\"name\"", false, "", "", false},
        {"5", false, "", "", false},
        {"", false, "", "", false},
        {"{\"name\":\"a\",}", false, "", "", false},
        {"{/*c*/}", false, "", "", false},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so that a field missing from the body shows its default
        // and not a value left by the case before.
        Create out;
        EXPECT_EQ(decodeCreate(c.body, out), c.ok) << c.body;
        // After a refusal the fields are not compared, so callers should not rely on what a failed
        // decode leaves in them.
        if (c.ok) {
            EXPECT_EQ(out.Name, c.name) << c.body;
            EXPECT_EQ(out.Version, c.version) << c.body;
            EXPECT_EQ(out.Hidden, c.hidden) << c.body;
        }
    }
}

TEST(JsonRead, WelcomeMessages) {
    struct Case {
        std::string message;
        bool ok;
        // The defaults let a refused message be listed with just its text and false.
        std::string error = {}, name = {}, address = {};
        std::int64_t created = 0;
        bool hidden = false;
    };
    // Created must be written as a plain integer that fits in 64 signed bits: 9223372036854775807
    // passes and one more is refused, as is 1e3 although its value is whole. Names count only
    // directly inside room, so neither a top-level name nor a room nested in a room fills
    // anything.
    const Case cases[] = {
        {R"({"room":{"name":"n","version":"2.98","hidden":true,"address":"1.2.3.4:9","created":17}})" "\n",
         true, "", "n", "1.2.3.4:9", 17, true},
        {R"({"Room":{"ADDRESS":"a","Created":-9223372036854775808},"extra":[1]})", true, "", "", "a",
         -9223372036854775807 - 1, false},
        {R"({"error":"<full>","room":{"name":"x"}})", true, "<full>", "x", "", 0, false},
        {"null", true, "", "", "", 0, false},
        {" {} \r\n\t ", true, "", "", "", 0, false},
        {R"({"room":null,"error":null})", true, "", "", "", 0, false},
        {R"({"name":"top-level names are not room fields"})", true, "", "", "", 0, false},
        {R"({"room":{"created":9223372036854775807}})", true, "", "", "", 9223372036854775807, false},
        {R"({"room":{"created":9223372036854775808}})", false},
        {R"({"room":{"created":1.5}})", false},
        {R"({"room":{"created":1e3}})", false},
        {R"({"room":{"created":"1"}})", false},
        {R"({"error":5})", false},
        {R"({"error":{}})", false},
        {R"({"room":"x"})", false},
        {R"({"room":[]})", false},
        {R"({"room":{"room":{"error":"deep"}}})", true, "", "", "", 0, false},
        {R"({} {})", false},
        {R"({}x)", false},
        {"[]", false},
        {"true", false},
        {"", false},
        {"{", false},
    };
    for (const Case& c : cases) {
        Welcome out;
        EXPECT_EQ(decodeWelcome(c.message, out), c.ok) << c.message;
        if (c.ok) {
            EXPECT_EQ(out.Error, c.error) << c.message;
            EXPECT_EQ(out.room.Name, c.name) << c.message;
            EXPECT_EQ(out.room.Address, c.address) << c.message;
            EXPECT_EQ(out.room.Created, c.created) << c.message;
            EXPECT_EQ(out.room.Hidden, c.hidden) << c.message;
        }
    }
}

TEST(JsonRead, DeepNestingInSkippedValues) {
    // Within the lobby's 2052-byte limit a skipped value can nest about a
    // thousand levels deep; it must be read, not refused or recursed on.
    const std::string deep = "{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"error\":\"e\"}";
    Welcome out;
    ASSERT_TRUE(decodeWelcome(deep, out));
    EXPECT_EQ(out.Error, "e");
    // The closing brace arrives while 2000 arrays are still open, so the skipping code has to
    // track which bracket it expects. At 2006 bytes this text is also within the lobby's limit.
    const std::string unbalanced = "{\"x\":" + std::string(2000, '[') + "}";
    EXPECT_FALSE(decodeWelcome(unbalanced, out));
}
