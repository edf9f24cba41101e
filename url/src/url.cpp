/*
 * Parses a string into a normalized URL, optionally against a base, with a state machine that
 * reads one byte per round. The input is first trimmed and repaired, then the parser fills a
 * working record, and the builder writes that record out as one string with component offsets. A
 * base takes the opposite way, from offsets back to a record, so its parts can be copied into the
 * new one. Parsing ends at the first error and returns no partial result. The states depend on a
 * shared position and buffer, so each transition must leave both as the next state expects.
 */
#include "url/url.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host.hpp"
#include "text.hpp"

namespace url {
namespace {

using detail::append_encoded;
using detail::is_ascii_alnum;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::to_lower;

// Wrapped in std::unexpected so that a function returning any std::expected with ParseError can
// return it directly.
std::unexpected<ParseError> fail(std::string message) {
    return std::unexpected(ParseError{std::move(message)});
}

// The default port of a special scheme, -1 for file (special, no port), or
// nullopt for a scheme that is not special.
std::optional<int> special_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    if (scheme == "file") {
        // A value rather than nullopt, because callers take the mere presence of a result to mean
        // that the scheme is special.
        return -1;
    }
    return std::nullopt;
}

// The parser's working copy of a URL. A hierarchical path is kept already
// serialized ("/seg/seg"), which makes appending and dropping the last
// segment cheap and lets a base URL's path be reused as it is.
struct Record {
    // Lower case and without the colon; the scheme state folds letters as it reads them.
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    // Left empty when the port is missing or is the scheme's default, so equal URLs serialize
    // alike.
    std::optional<std::uint16_t> port;
    // Either empty or starting with '/', unless opaque_path is set; then it is free text such as
    // "a@b" in "mailto:a@b".
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool special() const { return special_default_port(scheme).has_value(); }

    bool path_empty() const { return path.empty(); }
    // The first segment of a hierarchical path (without its slash).
    std::string_view first_segment() const {
        // The result is a view into path and is invalid once path changes.
        std::string_view p = path;
        if (p.empty()) {
            return p;
        }
        p.remove_prefix(1);
        return p.substr(0, p.find('/'));
    }
    // The search starts at 1 to skip the leading slash: "/c:" is one segment, "/c:/" is two
    // because the second is empty.
    bool single_segment() const { return !path.empty() && path.find('/', 1) == std::string::npos; }
    // An empty segment is meaningful: appending "" to "/a" gives "/a/".
    void append_segment(std::string_view segment) {
        path.push_back('/');
        path.append(segment);
    }
};

// "c:" or "c|" (or, normalized, only "c:").
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_ascii_alpha(s[0]) &&
           (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Whether `rest` begins with a drive letter followed by its end or a
// delimiter, as in "c:/x" or "C|".
bool starts_with_windows_drive_letter(std::string_view rest) {
    if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) {
        return false;
    }
    if (rest.size() == 2) {
        return true;
    }
    const char c = rest[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Drops the last segment with its slash: "/a/b" becomes "/a", then "", and an empty path stays
// empty. For file URLs a lone normalized drive such as "/C:" is kept, so ".." cannot climb above
// the drive.
void shorten_path(Record& url) {
    if (url.scheme == "file" && url.single_segment() &&
        is_windows_drive_letter(url.first_segment(), true)) {
        return;
    }
    const std::size_t slash = url.path.rfind('/');
    if (slash != std::string::npos) {
        url.path.erase(slash);
    }
}

// Folds only the first argument, so the second must already be lower case. Only ASCII letters are
// folded.
bool ieq(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower(a[i]) != lower[i]) {
            return false;
        }
    }
    return true;
}

// The path state does not encode '%', so an escaped dot reaches this test as it was typed, in
// either case.
bool is_single_dot(std::string_view s) {
    return s == "." || ieq(s, "%2e");
}

// Either dot may be escaped independently, hence the four spellings.
bool is_double_dot(std::string_view s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Strips leading and trailing C0 controls and spaces, drops every tab and
// newline, and repairs invalid UTF-8.
std::string preprocess(std::string_view input) {
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and would
    // be trimmed as if they were controls.
    const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) {
        input.remove_prefix(1);
    }
    while (!input.empty() && is_c0_or_space(input.back())) {
        input.remove_suffix(1);
    }
    std::string stripped;
    stripped.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            stripped.push_back(c);
        }
    }
    // Pure ASCII is already valid UTF-8, so the second copy is avoided.
    if (detail::is_ascii(stripped)) {
        return stripped;
    }
    std::string repaired;
    // A replacement takes three bytes and may stand for one, so the text can grow; the extra room
    // covers a few repairs and the string grows by itself beyond that.
    repaired.reserve(stripped.size() + 8);
    detail::append_utf8_repaired(repaired, stripped);
    return repaired;
}

// The position in the input, not the state, says which byte comes next. A state that only decides
// where to go steps back with again(), so its successor sees the same byte.
enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
};

}  // namespace

// Turns a record into a Url: writes the serialization and notes where each
// component sits in it. Also turns a Url back into a record for use as a
// base.
class Builder {
  public:
    static Url build(const Record& r) {
        Url u;
        std::string& out = u.href_;
        // The 16 extra bytes cover the delimiters and port digits, which take at most 13.
        out.reserve(r.scheme.size() + r.username.size() + r.password.size() +
                    (r.host ? r.host->size() : 0) + r.path.size() +
                    (r.query ? r.query->size() : 0) + (r.fragment ? r.fragment->size() : 0) + 16);
        out.append(r.scheme);
        u.scheme_end_ = out.size();
        out.push_back(':');
        if (r.host) {
            out.append("//");
            u.username_begin_ = out.size();
            out.append(r.username);
            u.username_end_ = out.size();
            // Without a password this leaves an empty range; with one, the start is moved past the
            // colon below.
            u.password_begin_ = out.size();
            if (!r.password.empty()) {
                out.push_back(':');
                u.password_begin_ = out.size();
                out.append(r.password);
            }
            u.password_end_ = out.size();
            if (!r.username.empty() || !r.password.empty()) {
                out.push_back('@');
            }
            u.has_host_ = true;
            u.host_begin_ = out.size();
            out.append(*r.host);
            u.host_end_ = out.size();
            if (r.port) {
                out.push_back(':');
                out.append(std::to_string(*r.port));
            }
        } else {
            // The ranges of absent parts are empty but still lie inside the string.
            u.username_begin_ = u.username_end_ = out.size();
            u.password_begin_ = u.password_end_ = out.size();
            u.host_begin_ = u.host_end_ = out.size();
            // Without "/." a path starting with an empty segment would read
            // back as a host.
            if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') {
                out.append("/.");
            }
        }
        u.port_ = r.port;
        u.opaque_path_ = r.opaque_path;
        // Taken after any "/." so that the recorded range covers the record's path and not the
        // marker.
        u.path_begin_ = out.size();
        out.append(r.path);
        u.path_end_ = out.size();
        // Both ends are set even without a query; has_query_ is what separates a missing query
        // from an empty one.
        u.query_begin_ = u.query_end_ = out.size();
        if (r.query) {
            out.push_back('?');
            u.has_query_ = true;
            u.query_begin_ = out.size();
            out.append(*r.query);
            u.query_end_ = out.size();
        }
        u.fragment_begin_ = out.size();
        if (r.fragment) {
            out.push_back('#');
            u.has_fragment_ = true;
            u.fragment_begin_ = out.size();
            out.append(*r.fragment);
        }
        return u;
    }

    // Copies each part into owned strings, so the record does not depend on the Url staying alive.
    // The optional parts keep the difference between absent and empty.
    static Record record_of(const Url& u) {
        Record r;
        r.scheme = std::string(u.scheme());
        r.username = std::string(u.username());
        r.password = std::string(u.password());
        if (u.host()) {
            r.host = std::string(*u.host());
        }
        r.port = u.port();
        r.path = std::string(u.path());
        r.opaque_path = u.opaque_path_;
        if (u.query()) {
            r.query = std::string(*u.query());
        }
        if (u.fragment()) {
            r.fragment = std::string(*u.fragment());
        }
        return r;
    }
};

namespace {

// Good for one parse: run() fills url_ and does not reset it, so a second run would start from old
// values.
class Parser {
  public:
    // The base is read only here; a null pointer leaves base_ empty, and relative input then
    // fails.
    Parser(std::string input, const Url* base) : in_(std::move(input)) {
        if (base != nullptr) {
            base_ = Builder::record_of(*base);
        }
    }

    std::expected<Url, ParseError> run();

  private:
    // The byte at `i`, or -1 past the end (the end-of-input marker).
    int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
    std::string_view remaining() const {
        return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : std::string_view();
    }
    // Looks one byte ahead without moving; false on the last byte.
    bool remaining_starts_with(char c) const { return p_ + 1 < in_.size() && in_[p_ + 1] == c; }
    // Steps back one position so the main loop sees the current byte again
    // in the next state. The loop increments with wrap-around, so stepping
    // back from position 0 is well defined.
    void again() { --p_; }
    // An end of the authority or host: end of input, '/', '?', '#', or '\'
    // for special schemes.
    bool is_authority_end(int c) const {
        return c == -1 || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
    }

    // Already trimmed and repaired by preprocess(), so the states need not deal with tabs or
    // newlines.
    std::string in_;
    // The relative states dereference this without a check, so they may be entered only after a
    // test that it holds a value.
    std::optional<Record> base_;
    Record url_;
    // Unsigned on purpose: one step before 0 is the largest value, and the loop's increment brings
    // it back to 0.
    std::size_t p_ = 0;
    // Whether the scheme is special; it only changes when the scheme is set.
    bool special_ = false;
};

// Runs one round per byte plus at least one with c equal to -1, in which the current state
// finishes its component. A state that steps back there gives its successor the end marker too.
std::expected<Url, ParseError> Parser::run() {
    State state = State::kSchemeStart;
    // Collects the current scheme, credentials, host, port, path segment or query. A state must
    // clear it before moving on, or the text leaks into the next component; the drive-letter case
    // in the file host state keeps it deliberately.
    std::string buffer;
    bool at_sign_seen = false;
    // Lets the colons of an IPv6 address such as "[::1]:80" pass, so that only the last one starts
    // the port.
    bool inside_brackets = false;
    // Stays set across '@' signs, so once a colon has been seen, later credentials go to the
    // password.
    bool password_token_seen = false;
    // Needed because leading zeros are not stored: the buffer is empty for both "h:" and "h:0",
    // but only the second gives a port.
    bool port_digit_seen = false;
    // An alias, so that assignments here are seen by is_authority_end().
    bool& special = special_;

    for (p_ = 0;; ++p_) {
        const int c = at(p_);
        switch (state) {
            case State::kSchemeStart:
                if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                    state = State::kScheme;
                } else {
                    state = State::kNoScheme;
                    again();
                }
                break;

            case State::kScheme:
                if (c != -1 &&
                    (is_ascii_alnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(to_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url_.scheme = std::move(buffer);
                    buffer.clear();
                    special = url_.special();
                    // Tested before the other special schemes, because a file URL may do without a
                    // host and has its own rules for drives.
                    if (url_.scheme == "file") {
                        state = State::kFile;
                    } else if (special && base_ && base_->scheme == url_.scheme) {
                        state = State::kSpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::kSpecialAuthoritySlashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::kPathOrAuthority;
                        // Skips the first slash, so the next state sees the byte after it: a
                        // second slash starts an authority, anything else a path.
                        ++p_;
                    } else {
                        // No slash after the colon, as in "mailto:x": the rest is plain text
                        // without segments.
                        url_.opaque_path = true;
                        state = State::kOpaquePath;
                    }
                } else {
                    // Not a scheme after all: start over without one.
                    buffer.clear();
                    state = State::kNoScheme;
                    // The increment wraps this to 0, so "foo/bar" is read again from its first
                    // byte.
                    p_ = static_cast<std::size_t>(-1);
                }
                break;

            case State::kNoScheme:
                // An opaque path has no segments to resolve against, so such a base accepts only a
                // fragment, as in "#x".
                if (!base_ || (base_->opaque_path && c != '#')) {
                    return fail("relative URL without a usable base");
                }
                if (base_->opaque_path && c == '#') {
                    url_.scheme = base_->scheme;
                    special = url_.special();
                    url_.path = base_->path;
                    url_.opaque_path = true;
                    // The query is kept, since a reference that is only a fragment replaces
                    // nothing else.
                    url_.query = base_->query;
                    url_.fragment = std::string();
                    state = State::kFragment;
                } else if (base_->scheme != "file") {
                    state = State::kRelative;
                    again();
                } else {
                    state = State::kFile;
                    again();
                }
                break;

            case State::kSpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with('/')) {
                    // Both slashes are used up here, so an authority follows even though the
                    // scheme matches the base.
                    state = State::kSpecialAuthorityIgnoreSlashes;
                    ++p_;
                } else {
                    state = State::kRelative;
                    again();
                }
                break;

            case State::kPathOrAuthority:
                if (c == '/') {
                    state = State::kAuthority;
                } else {
                    state = State::kPath;
                    again();
                }
                break;

            case State::kRelative:
                url_.scheme = base_->scheme;
                special = url_.special();
                if (c == '/' || (special && c == '\\')) {
                    state = State::kRelativeSlash;
                } else {
                    // Everything but the fragment is taken over first, then the parts the input
                    // replaces are dropped. Empty input therefore gives the base without its
                    // fragment.
                    url_.username = base_->username;
                    url_.password = base_->password;
                    url_.host = base_->host;
                    url_.port = base_->port;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (c == '?') {
                        url_.query = std::string();
                        state = State::kQuery;
                    } else if (c == '#') {
                        url_.fragment = std::string();
                        state = State::kFragment;
                    } else if (c != -1) {
                        // A path in the input discards the base's query and last segment: "x"
                        // against "/a/b?q" gives "/a/x".
                        url_.query.reset();
                        shorten_path(url_);
                        state = State::kPath;
                        again();
                    }
                }
                break;

            case State::kRelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::kSpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::kAuthority;
                } else {
                    // One slash keeps the authority of the base but not its path, so "/x" starts
                    // from the root.
                    url_.username = base_->username;
                    url_.password = base_->password;
                    url_.host = base_->host;
                    url_.port = base_->port;
                    state = State::kPath;
                    again();
                }
                break;

            case State::kSpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with('/')) {
                    ++p_;
                } else {
                    again();
                }
                state = State::kSpecialAuthorityIgnoreSlashes;
                break;

            case State::kSpecialAuthorityIgnoreSlashes:
                // The end of input also passes through here; the host state then reports the
                // missing host.
                if (c != '/' && c != '\\') {
                    state = State::kAuthority;
                    again();
                }
                break;

            case State::kAuthority:
                if (c == '@') {
                    if (at_sign_seen) {
                        // An earlier '@' was part of the credentials after all. For "u@v:p@h" the
                        // second round encodes "%40v:p", giving the username "u%40v" and the
                        // password "p". The '%' is not in the userinfo set, so it is not encoded
                        // twice.
                        buffer.insert(0, "%40");
                    }
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first colon separates; later ones belong to the password and
                        // are encoded.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password : url_.username, b,
                                       detail::kUserinfo);
                    }
                    buffer.clear();
                } else if (is_authority_end(c)) {
                    if (at_sign_seen && buffer.empty()) {
                        return fail("credentials without a host");
                    }
                    p_ -= buffer.size() + 1;
                    buffer.clear();
                    state = State::kHost;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kHost:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) {
                        return fail("port without a host");
                    }
                    // No step back here: the colon is consumed, and the port state starts at the
                    // byte after it.
                    auto host = detail::parse_host(buffer, special);
                    if (!host) {
                        return std::unexpected(std::move(host.error()));
                    }
                    url_.host = std::move(*host);
                    buffer.clear();
                    state = State::kPort;
                } else if (is_authority_end(c)) {
                    // The delimiter belongs to the path, query or fragment, so the path start
                    // state has to see it again.
                    again();
                    // Special schemes other than file need a host; for the rest parse_host() gets
                    // the empty string and decides.
                    if (special && buffer.empty()) {
                        return fail("missing host");
                    }
                    auto host = detail::parse_host(buffer, special);
                    if (!host) {
                        return std::unexpected(std::move(host.error()));
                    }
                    url_.host = std::move(*host);
                    buffer.clear();
                    state = State::kPathStart;
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kPort:
                if (c != -1 && is_ascii_digit(static_cast<char>(c))) {
                    // Leading zeros are allowed, so only significant digits
                    // count towards the range check.
                    if (!(buffer.empty() && c == '0')) {
                        buffer.push_back(static_cast<char>(c));
                    }
                    // Checked on each digit, so std::stoul below gets at most five and cannot
                    // overflow. "00080" is stored as "80".
                    if (buffer.size() > 5) {
                        return fail("port out of range");
                    }
                    port_digit_seen = true;
                } else if (is_authority_end(c)) {
                    if (port_digit_seen) {
                        // An empty buffer with a digit seen means only zeros were given, which is
                        // port 0.
                        const unsigned long value = buffer.empty() ? 0 : std::stoul(buffer);
                        // Five digits still allow up to 99999, which would not fit the 16-bit
                        // field.
                        if (value > 65535) {
                            return fail("port out of range");
                        }
                        const auto default_port = special_default_port(url_.scheme);
                        if (default_port && *default_port == static_cast<int>(value)) {
                            url_.port.reset();
                        } else {
                            url_.port = static_cast<std::uint16_t>(value);
                        }
                        buffer.clear();
                    }
                    state = State::kPathStart;
                    again();
                } else {
                    return fail("invalid port");
                }
                break;

            case State::kFile:
                // Repeats the assignment for input that has no scheme of its own and arrives here
                // because the base is a file URL.
                url_.scheme = "file";
                special = true;
                url_.host = std::string();
                if (c == '/' || c == '\\') {
                    state = State::kFileSlash;
                } else if (base_ && base_->scheme == "file") {
                    url_.host = base_->host;
                    url_.path = base_->path;
                    url_.query = base_->query;
                    if (c == '?') {
                        url_.query = std::string();
                        state = State::kQuery;
                    } else if (c == '#') {
                        url_.fragment = std::string();
                        state = State::kFragment;
                    } else if (c != -1) {
                        url_.query.reset();
                        // A drive letter makes the input absolute, so "C|/x" drops the whole base
                        // path instead of just its last segment.
                        if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p_))) {
                            shorten_path(url_);
                        } else {
                            url_.path.clear();
                        }
                        state = State::kPath;
                        again();
                    }
                } else {
                    state = State::kPath;
                    again();
                }
                break;

            case State::kFileSlash:
                if (c == '/' || c == '\\') {
                    state = State::kFileHost;
                } else {
                    if (base_ && base_->scheme == "file") {
                        url_.host = base_->host;
                        if (!starts_with_windows_drive_letter(std::string_view(in_).substr(p_)) &&
                            is_windows_drive_letter(base_->first_segment(), true)) {
                            url_.append_segment(base_->first_segment());
                        }
                    }
                    state = State::kPath;
                    again();
                }
                break;

            case State::kFileHost:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    // Done before the branches because all of them leave the delimiter to the next
                    // state.
                    again();
                    if (is_windows_drive_letter(buffer)) {
                        // "file://c:/" names a drive, not a host: the buffer
                        // becomes the first path segment.
                        state = State::kPath;
                    } else if (buffer.empty()) {
                        url_.host = std::string();
                        state = State::kPathStart;
                    } else {
                        auto host = detail::parse_host(buffer, true);
                        if (!host) {
                            return std::unexpected(std::move(host.error()));
                        }
                        if (*host == "localhost") {
                            host->clear();
                        }
                        url_.host = std::move(*host);
                        buffer.clear();
                        state = State::kPathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kPathStart:
                if (special) {
                    state = State::kPath;
                    if (c != '/' && c != '\\') {
                        // A slash is consumed here because append_segment() writes its own; any
                        // other byte is the start of the first segment.
                        again();
                    }
                } else if (c == '?') {
                    url_.query = std::string();
                    state = State::kQuery;
                } else if (c == '#') {
                    url_.fragment = std::string();
                    state = State::kFragment;
                } else if (c != -1) {
                    state = State::kPath;
                    if (c != '/') {
                        again();
                    }
                }
                break;

            case State::kPath:
                if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot(buffer)) {
                        // If no slash follows, the result must still name a directory: "/a/b/.."
                        // shortens to "/a" and the empty segment makes it "/a/". In "/a/b/../c"
                        // the next segment brings the slash, giving "/a/c".
                        shorten_path(url_);
                        if (!slash) {
                            url_.append_segment("");
                        }
                    } else if (is_single_dot(buffer)) {
                        if (!slash) {
                            url_.append_segment("");
                        }
                    } else {
                        if (url_.scheme == "file" && url_.path_empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        // Empty segments are kept, so "/a//b" retains its double slash.
                        url_.append_segment(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query = std::string();
                        state = State::kQuery;
                    } else if (c == '#') {
                        url_.fragment = std::string();
                        state = State::kFragment;
                    }
                } else {
                    // Encoded as it is collected, so the buffer can be appended unchanged.
                    // Existing escapes stay as they are because '%' is not in the set.
                    append_encoded(buffer, static_cast<char>(c), detail::kPath);
                }
                break;

            case State::kOpaquePath:
                if (c == '?') {
                    url_.query = std::string();
                    state = State::kQuery;
                } else if (c == '#') {
                    url_.fragment = std::string();
                    state = State::kFragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment would be
                    // lost if they were removed later, so it is escaped.
                    if (remaining_starts_with('?') || remaining_starts_with('#')) {
                        // Only the last space of a run is escaped, which is enough to protect the
                        // others: "a:b  ?q" gives the path "b %20".
                        url_.path.append("%20");
                    } else {
                        url_.path.push_back(' ');
                    }
                } else if (c != -1) {
                    // Only control and non-ASCII bytes are escaped, so quotes and angle brackets
                    // stay as typed.
                    append_encoded(url_.path, static_cast<char>(c), detail::kC0Control);
                }
                break;

            case State::kQuery:
                if (c == '#' || c == -1) {
                    // The raw text is encoded once at its end; special schemes also escape the
                    // apostrophe. The transitions into this state set the query first, which makes
                    // the dereference valid.
                    append_encoded(*url_.query, buffer,
                                   special ? detail::kSpecialQuery : detail::kQuery);
                    buffer.clear();
                    if (c == '#') {
                        url_.fragment = std::string();
                        state = State::kFragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::kFragment:
                if (c != -1) {
                    // Nothing but the end of input leaves this state, so a further '#' is part of
                    // the fragment.
                    append_encoded(*url_.fragment, static_cast<char>(c), detail::kFragment);
                }
                break;
        }
        // Stop once the end-of-input marker was handled without stepping
        // back to look at it again.
        if (p_ >= in_.size() && p_ != static_cast<std::size_t>(-1)) {
            break;
        }
    }
    return Builder::build(url_);
}

}  // namespace

// The input is copied during preprocessing and the base in the constructor, so neither is referred
// to after the call.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
    Parser parser(preprocess(input), base);
    return parser.run();
}

bool Url::is_special() const {
    return special_default_port(scheme()).has_value();
}

std::string Url::origin() const {
    const std::string_view s = scheme();
    if (s == "blob") {
        // A blob: URL carries the origin of the URL it wraps, when that is
        // an http(s) URL.
        auto inner = parse(path());
        // Requiring http or https also limits the recursion to one level, since a nested blob URL
        // is turned down here.
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        std::string out(s);
        out.append("://");
        out.append(host().value_or(""));
        if (port_) {
            out.push_back(':');
            out.append(std::to_string(*port_));
        }
        return out;
    }
    // Schemes without a host-based origin, file among them, give this fixed string, so two equal
    // results do not mean the same origin.
    return "null";
}

}  // namespace url
