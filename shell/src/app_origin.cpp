// The application origin's answers, the same in every backend.

#include "app_origin.hpp"

namespace shell {

const char* content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, const char*> TYPES[] = {
        {".html", "text/html"},     {".htm", "text/html"},       {".css", "text/css"},
        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
        {".svg", "image/svg+xml"},  {".png", "image/png"},       {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},     {".webp", "image/webp"},     {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    };
    for (const auto& [suffix, type] : TYPES) {
        if (key.ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::optional<PackedResponse> packed_response(const AppConfiguration& config,
                                              std::string_view path) {
    // Any path that names no packed file is answered with the start page.
    std::string key = path.starts_with('/') ? std::string(path) : "/";
    auto bytes = config.assets.find(key);
    if (!bytes) {
        key = "/index.html";
        bytes = config.assets.find(key);
    }
    if (!bytes) {
        return std::nullopt;
    }
    PackedResponse response{key, std::move(*bytes), {}};
    response.headers.emplace_back("Content-Type", content_type(key));
    // Only what the configuration asks for: no content security policy unless one is set.
    if (const auto& csp = config.security.content_security_policy) {
        response.headers.emplace_back("Content-Security-Policy", *csp);
    }
    for (const auto& header : config.security.extra_headers) {
        response.headers.push_back(header);
    }
    return response;
}

}  // namespace shell
