/*
 * Compares the writer's output byte for byte, since key order, escapes and the final line feed are
 * all part of the expected text. The last test feeds the output back through decodeWelcome to show
 * that escaping loses nothing.
 */
#include <gtest/gtest.h>

#include "link/json_read.hpp"
#include "link/json_write.hpp"

using namespace kestrune::link;

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    // The row with control bytes gives its length because it starts with a NUL, which would
    // otherwise end the string at once. Each malformed byte becomes its own U+FFFD: the cut-off
    // pair e4 b8 yields two.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"\u2028\u2029", R"("\u2028\u2029")"},
        {"一起·é😀", "\"一起·é😀\""},
        {"a\xff" "b\xe4\xb8" "c", R"("a\ufffdb\ufffd\ufffdc")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is malformed
    };
    for (const Case& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWrite, CreateForTheLobby) {
    const std::string json = encodeCreate(Create{"一起开黑", "2.98", false});
    EXPECT_EQ(json, "{\"name\":\"一起开黑\",\"version\":\"2.98\",\"hidden\":false}\n");
    EXPECT_EQ(json.size(), 56u);  // 55 bytes of JSON and the line feed
    EXPECT_EQ(encodeCreate(Create{"a", "1.0", true}), "{\"name\":\"a\",\"version\":\"1.0\",\"hidden\":true}\n");
}

TEST(JsonWrite, RoomKeepsCreateFieldsAtItsOwnLevel) {
    Room r;
    r.Name = "n";
    r.Version = "v";
    r.Hidden = true;
    r.Address = "1.2.3.4:5";
    // The smallest 64-bit value has no direct literal, as the minus sign applies to a positive
    // number that would already overflow.
    r.Created = -9223372036854775807 - 1;
    JsonWriter w;
    writeRoom(w, r);
    EXPECT_EQ(std::move(w).finish(),
              "{\"name\":\"n\",\"version\":\"v\",\"hidden\":true,\"address\":\"1.2.3.4:5\","
              "\"created\":-9223372036854775808}\n");
}

TEST(JsonWrite, MarkupRoundTrips) {
    Welcome in;
    in.Error = "<b>\"x\" & y</b>\u2028";
    JsonWriter w;
    w.beginObject();
    w.key("error");
    w.string(in.Error);
    w.endObject();
    const std::string json = std::move(w).finish();
    // Without this check the round trip would pass even if markup were written unescaped.
    EXPECT_EQ(json.find('<'), std::string::npos);
    Welcome out;
    ASSERT_TRUE(decodeWelcome(json, out));
    EXPECT_EQ(out.Error, in.Error);
}
