// URL parsing and serialization following the WHATWG URL Standard.
//
// A parsed Url keeps a single string, its serialization, and a set of
// offsets into it. Every component accessor returns a view into that string,
// so reading a component never allocates, and copying a Url copies one string
// and a few integers (the copy's views point into the copy's own storage).
//
// Input is taken as UTF-8. Bytes that are not valid UTF-8 are decoded the way
// the Encoding Standard's UTF-8 decoder does it: every maximal ill-formed
// subsequence becomes one U+FFFD REPLACEMENT CHARACTER, which then takes part
// in parsing like any other code point (it is percent-encoded in paths,
// queries and fragments as %EF%BF%BD, and it makes a domain invalid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace url {

struct ParseError {
    std::string message;
};

class Url;

// Parses `input`, resolving it against `base` when one is given.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

// Domain to ASCII (UTS #46 ToASCII, nontransitional, with CheckBidi and
// CheckJoiners, without hyphen checks). `domain` is UTF-8. With `be_strict`
// false, STD3 rules and DNS length limits are not applied; with it true, they
// are. The Linux build implements this with ICU; another platform may supply
// its own definition.
std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain,
                                                       bool be_strict = false);

class Url {
  public:
    // The whole serialization.
    std::string_view href() const { return href_; }

    // Lower-case scheme without the trailing colon.
    std::string_view scheme() const { return view(0, scheme_end_); }

    // The serialized host: a lower-case domain, a dotted IPv4 address, an
    // IPv6 address in square brackets, an opaque host, or the empty host.
    // Absent when the URL has no host at all.
    std::optional<std::string_view> host() const {
        if (!has_host_) {
            return std::nullopt;
        }
        return view(host_begin_, host_end_);
    }

    // The port; absent when none was given or it equals the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }

    std::string_view username() const { return view(username_begin_, username_end_); }
    std::string_view password() const { return view(password_begin_, password_end_); }

    // The serialized path: "/a/b" for a hierarchical path, or the opaque text
    // after the colon for URLs such as mailto:x.
    std::string_view path() const { return view(path_begin_, path_end_); }
    bool has_opaque_path() const { return opaque_path_; }

    // Query and fragment without their leading '?' and '#'.
    std::optional<std::string_view> query() const {
        if (!has_query_) {
            return std::nullopt;
        }
        return view(query_begin_, query_end_);
    }
    std::optional<std::string_view> fragment() const {
        if (!has_fragment_) {
            return std::nullopt;
        }
        return view(fragment_begin_, href_.size());
    }

    bool is_special() const;

    // The serialized origin: "scheme://host[:port]" for http, https, ftp, ws
    // and wss (and blob: URLs wrapping an http or https URL); "null" for the
    // opaque origin of everything else.
    std::string origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    friend class Builder;
    Url() = default;

    std::string_view view(std::size_t begin, std::size_t end) const {
        return std::string_view(href_).substr(begin, end - begin);
    }

    std::string href_;
    std::size_t scheme_end_ = 0;
    std::size_t username_begin_ = 0;
    std::size_t username_end_ = 0;
    std::size_t password_begin_ = 0;
    std::size_t password_end_ = 0;
    std::size_t host_begin_ = 0;
    std::size_t host_end_ = 0;
    std::size_t path_begin_ = 0;
    std::size_t path_end_ = 0;
    std::size_t query_begin_ = 0;
    std::size_t query_end_ = 0;
    std::size_t fragment_begin_ = 0;
    std::optional<std::uint16_t> port_;
    bool has_host_ = false;
    bool has_query_ = false;
    bool has_fragment_ = false;
    bool opaque_path_ = false;
};

}  // namespace url
