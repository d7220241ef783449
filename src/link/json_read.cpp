/*
 * Fills the link records straight from parser events, with no document tree in between. A key sets
 * the pending field, and the next value fills that field, is skipped, or fails the parse. level_
 * tells the outer record from the room inside a welcome, while skipDepth_ counts the nesting
 * inside ignored values. The decode functions parse into a copy and hand it over only on success,
 * so a failed read leaves the caller's record unchanged.
 */
#include "link/json_read.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "link/utf8.hpp"

namespace kestrune::link {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Go-style nesting limit; the inputs are small, so this only bounds work.
constexpr std::size_t maxNesting = 10000;

// skip stands both for an unknown key and for no key pending; inside a record, either one makes
// the next value ignored.
enum class Field { skip, name, version, hidden, address, created, room, error };

// Folds one code point for key comparison: ASCII letters to lower case, and
// the two non-ASCII letters whose simple case folding reaches ASCII.
char32_t foldKey(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
    if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
    if (cp == 0x212A) return 'k';  // KELVIN SIGN
    return cp;
}

// REQUIRES: want is lower-case ASCII.
bool keyMatches(std::string_view key, std::string_view want) {
    if (key == want) return true;
    std::size_t i = 0;
    while (!key.empty()) {
        const Decoded d = decodeUtf8(key);
        // The length test comes first, so a key longer than want stops before want is indexed past
        // its end. Comparison goes by code point: a key spelled with U+017F in place of an s still
        // matches "version", though it is one byte longer.
        if (i == want.size() || foldKey(d.cp) != static_cast<unsigned char>(want[i])) return false;
        key.remove_prefix(d.size);
        ++i;
    }
    return i == want.size();
}

// Selects the accepted keys and tells which record pointer is set: create_ for create, welcome_
// for welcome. The other one is null.
enum class Target { create, welcome };

// Receives the parser's callbacks; returning false with ec set ends the parse. The record pointers
// are borrowed and must outlive the parser.
class Handler {
public:
    // basic_parser requires these four limits. At their maximum they restrict nothing, so the size
    // of the input is the only bound.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    Handler(Target target, Create* create, Welcome* welcome)
        : target_(target), create_(create), welcome_(welcome) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) {
        // Skipping is tested first, so objects under unknown keys never reach the level checks.
        // After that an object fits in two places only, the top level and a welcome's room;
        // {"name":{}} fails.
        if (skipping()) return enterSkip();
        if (level_ == 0) {
            level_ = 1;
            return true;
        }
        if (target_ == Target::welcome && level_ == 1 && pending_ == Field::room) {
            level_ = 2;
            return true;
        }
        return fail(ec);
    }

    bool on_object_end(std::size_t, error_code&) {
        if (skipDepth_ > 0) return leaveSkip();
        // Closing the room takes level_ from 2 back to 1, so later keys are matched against the
        // outer record again.
        --level_;
        pending_ = Field::skip;
        return true;
    }

    bool on_array_begin(error_code& ec) {
        if (skipping()) return enterSkip();
        return fail(ec);
    }

    // An array is accepted only when it is being skipped, so its end always closes a skipped
    // value.
    bool on_array_end(std::size_t, error_code&) { return leaveSkip(); }

    bool on_key_part(std::string_view s, std::size_t, error_code&) {
        if (skipDepth_ == 0) key_.append(s);
        return true;
    }

    // Receives the last piece of a key, after any earlier ones from on_key_part, so matching waits
    // until here. Keys inside a skipped value are ignored: {"x":{"name":"a"}} sets no name.
    bool on_key(std::string_view s, std::size_t, error_code&) {
        if (skipDepth_ > 0) return true;
        key_.append(s);
        pending_ = matchKey(key_);
        key_.clear();
        return true;
    }

    bool on_string_part(std::string_view s, std::size_t, error_code& ec) {
        if (skipping()) return true;
        // Checked on the first piece already, so a long string meant for a non-text field fails
        // without being collected.
        if (!isText(pending_)) return fail(ec);
        text_.append(s);
        return true;
    }

    bool on_string(std::string_view s, std::size_t, error_code& ec) {
        if (skipping()) return true;
        if (!isText(pending_)) return fail(ec);
        text_.append(s);
        // Repair runs on the joined text, so a UTF-8 sequence divided between two pieces still
        // decodes as a whole.
        textField() = sanitizeUtf8(text_);
        text_.clear();
        pending_ = Field::skip;
        return true;
    }

    // The pieces can be ignored because the final number callback delivers the converted value.
    bool on_number_part(std::string_view, error_code&) { return true; }

    bool on_int64(std::int64_t i, std::string_view, error_code& ec) {
        if (skipping()) return true;
        // matchKey yields created only inside a welcome's room, so welcome_ is not null past this
        // test.
        if (pending_ != Field::created) return fail(ec);
        welcome_->room.Created = i;
        pending_ = Field::skip;
        return true;
    }

    // Beyond int64, fractions and exponents: acceptable only where skipped.
    bool on_uint64(std::uint64_t, std::string_view, error_code& ec) { return skipping() || fail(ec); }
    bool on_double(double, std::string_view, error_code& ec) { return skipping() || fail(ec); }

    bool on_bool(bool b, error_code& ec) {
        if (skipping()) return true;
        if (pending_ != Field::hidden) return fail(ec);
        (level_ == 2 ? welcome_->room.Hidden : create_->Hidden) = b;
        pending_ = Field::skip;
        return true;
    }

    bool on_null(error_code&) {
        // Outside a skipped value, null uses up the pending field without writing to it. At the
        // top level it is accepted too, and the parse succeeds with nothing set.
        pending_ = skipDepth_ > 0 ? pending_ : Field::skip;
        return true;
    }

    bool on_comment_part(std::string_view, error_code& ec) { return fail(ec); }
    bool on_comment(std::string_view, error_code& ec) { return fail(ec); }

private:
    // Skipping covers unknown keys' values; a scalar at the top level is an
    // error, which level_ == 0 with no pending key tells apart.
    bool skipping() const { return skipDepth_ > 0 || (pending_ == Field::skip && level_ > 0); }

    static bool isText(Field f) {
        return f == Field::name || f == Field::version || f == Field::address || f == Field::error;
    }

    bool enterSkip() {
        ++skipDepth_;
        return true;
    }

    bool leaveSkip() {
        // For {"x":[[1]]} the depth runs 1, 2, 1, 0, and normal reading resumes at 0.
        if (--skipDepth_ == 0) pending_ = Field::skip;
        return true;
    }

    bool fail(error_code& ec) {
        ec = make_error_code(boost::system::errc::invalid_argument);
        return false;
    }

    // The same key can count in one place and not in another: in a welcome, "name" is a field
    // inside the room but is skipped beside it, and "address" is skipped in a create.
    Field matchKey(std::string_view key) const {
        const bool roomLevel = level_ == 2;
        if (target_ == Target::create || roomLevel) {
            if (keyMatches(key, "name")) return Field::name;
            if (keyMatches(key, "version")) return Field::version;
            if (keyMatches(key, "hidden")) return Field::hidden;
        }
        if (roomLevel) {
            if (keyMatches(key, "address")) return Field::address;
            if (keyMatches(key, "created")) return Field::created;
        }
        if (target_ == Target::welcome && level_ == 1) {
            if (keyMatches(key, "room")) return Field::room;
            if (keyMatches(key, "error")) return Field::error;
        }
        return Field::skip;
    }

    std::string& textField() {
        // In a welcome outside the room c is null, but the only text field there is error, which
        // does not use c. The default branch relies on callers having checked isText.
        Create* c = level_ == 2 ? &welcome_->room : create_;
        switch (pending_) {
            case Field::name: return c->Name;
            case Field::version: return c->Version;
            case Field::address: return welcome_->room.Address;
            default: return welcome_->Error;
        }
    }

    Target target_;
    Create* create_;
    Welcome* welcome_;
    int level_ = 0;               // 0 outside, 1 in the record, 2 in Welcome's room
    std::size_t skipDepth_ = 0;   // nesting inside a skipped value
    Field pending_ = Field::skip; // the field that the next value fills
    std::string key_;
    std::string text_;
};

json::parse_options parseOptions() {
    json::parse_options opt;
    opt.max_depth = maxNesting;
    opt.allow_comments = false;
    opt.allow_trailing_commas = false;
    // Malformed bytes must get through the parser to reach sanitizeUtf8 instead of failing the
    // read.
    opt.allow_invalid_utf8 = true;
    return opt;
}

bool isJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the number of bytes of the first value, or 0 on failure.
std::size_t parseFirstValue(std::string_view text, Target target, Create* create, Welcome* welcome) {
    json::basic_parser<Handler> parser(parseOptions(), target, create, welcome);
    error_code ec;
    std::size_t used = 0;
    try {
        // The false argument says that no more input will follow, so a value cut off at the end is
        // an error and not a pause.
        used = parser.write_some(false, text.data(), text.size(), ec);
    } catch (...) {
        // Allocation failure inside the parser; input is bounded by the
        // callers, so this is not expected, but nothing may escape.
        return 0;
    }
    // 0 is free to mean failure, because even the shortest JSON value takes one byte.
    if (ec || !parser.done()) return 0;
    return used;
}

}  // namespace

bool decodeCreate(std::string_view body, Create& out) {
    // Starting from the caller's values keeps them for absent keys. When a key repeats, the later
    // value wins.
    Create decoded = out;
    if (parseFirstValue(body, Target::create, &decoded, nullptr) == 0) return false;
    out = std::move(decoded);
    return true;
}

bool decodeWelcome(std::string_view message, Welcome& out) {
    Welcome decoded = out;
    const std::size_t used = parseFirstValue(message, Target::welcome, nullptr, &decoded);
    if (used == 0) return false;
    for (std::size_t i = used; i < message.size(); ++i) {
        // "{}" and a line feed pass; "{} x" fails at the x, before out is assigned.
        if (!isJsonWhiteSpace(message[i])) return false;
    }
    out = std::move(decoded);
    return true;
}

}  // namespace kestrune::link
