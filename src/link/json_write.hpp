#pragma once
// A compact JSON writer with the escaping that the page and the lobby rely on:
// <, > and & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and every byte
// that is not well-formed UTF-8 written as \ufffd.
#include <cstdint>
#include <string>
#include <string_view>

#include "link/records.hpp"

namespace kestrune::link {

class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);
    void string(std::string_view s);
    void boolean(bool b);
    void integer(std::int64_t i);
    void null();
    // The text written so far followed by the one line feed that ends a
    // top-level value.
    std::string finish() &&;

private:
    void separate();
    std::string out_;
    bool needComma_ = false;
};

// Appends s as a JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);

void writeCreate(JsonWriter& w, const Create& c);
void writeRoom(JsonWriter& w, const Room& r);

// One Create as the lobby receives it: the object and a line feed.
std::string encodeCreate(const Create& c);

}  // namespace kestrune::link
