/*
 * Builds compact JSON by appending to one string, with needComma_ as the only state between calls.
 * Keys and values first call separate; an opening bracket or a key then clears the flag, and a
 * finished value sets it. Nesting is not recorded, so callers must pair each begin with its end
 * and follow each key with one value. The record writers at the end are built on these calls.
 */
#include "link/json_write.hpp"

#include "link/hex.hpp"
#include "link/utf8.hpp"

namespace kestrune::link {
namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
    out += "\\u";
    appendHex(out, value, 4);
}

// Writes members only; the caller opens and closes the object, which lets a room add its own
// fields at the same level.
void writeCreateMembers(JsonWriter& w, const Create& c) {
    w.key("name");
    w.string(c.Name);
    w.key("version");
    w.string(c.Version);
    w.key("hidden");
    w.boolean(c.Hidden);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    while (!s.empty()) {
        const unsigned char c = static_cast<unsigned char>(s.front());
        if (c >= 0x80) {
            const Decoded d = decodeUtf8(s);
            if (!d.valid) {
                // The decoder steps over one byte on failure, so two stray bytes give two escapes.
                out += "\\ufffd";
            } else if (d.cp == 0x2028 || d.cp == 0x2029) {
                appendUnicodeEscape(out, d.cp);
            } else {
                out.append(s.substr(0, d.size));
            }
            s.remove_prefix(d.size);
            continue;
        }
        s.remove_prefix(1);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<':
            case '>':
            case '&': appendUnicodeEscape(out, c); break;
            default:
                if (c < 0x20) {
                    appendUnicodeEscape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void JsonWriter::separate() {
    if (needComma_) out_ += ',';
}

// Every value separates itself from the one before it: after a key there is
// none, so only the elements of an array get a comma.
void JsonWriter::beginObject() {
    separate();
    out_ += '{';
    // The first member must not be preceded by a comma.
    needComma_ = false;
}

void JsonWriter::endObject() {
    out_ += '}';
    // The closed object is itself a finished value, so a sibling after it needs a comma.
    needComma_ = true;
}

void JsonWriter::beginArray() {
    separate();
    out_ += '[';
    needComma_ = false;
}

void JsonWriter::endArray() {
    out_ += ']';
    needComma_ = true;
}

void JsonWriter::key(std::string_view k) {
    separate();
    appendJsonString(out_, k);
    out_ += ':';
    // The value follows the colon directly. Key a, true, key b, null comes out as
    // "a":true,"b":null.
    needComma_ = false;
}

void JsonWriter::string(std::string_view s) {
    separate();
    appendJsonString(out_, s);
    needComma_ = true;
}

void JsonWriter::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    needComma_ = true;
}

void JsonWriter::integer(std::int64_t i) {
    separate();
    out_ += std::to_string(i);
    needComma_ = true;
}

void JsonWriter::null() {
    separate();
    out_ += "null";
    needComma_ = true;
}

// Callable only on an expiring writer, because it moves the buffer out.
std::string JsonWriter::finish() && {
    out_ += '\n';
    return std::move(out_);
}

void writeCreate(JsonWriter& w, const Create& c) {
    w.beginObject();
    writeCreateMembers(w, c);
    w.endObject();
}

void writeRoom(JsonWriter& w, const Room& r) {
    w.beginObject();
    writeCreateMembers(w, r);
    w.key("address");
    w.string(r.Address);
    w.key("created");
    w.integer(r.Created);
    w.endObject();
}

std::string encodeCreate(const Create& c) {
    JsonWriter w;
    writeCreate(w, c);
    return std::move(w).finish();
}

}  // namespace kestrune::link
