/*
 * Turns the generated constant tables into the shell's configuration record at run time. The
 * packed files are gathered first into an asset table, which the caller then hands over to be
 * moved into the record along with identity, icon, security settings and command grants. Table
 * text is copied into owned strings on the way. A failure to load the icon is reported and
 * tolerated.
 */
#include "app-config.hpp"

#include <cstdio>

#include <shell/icon.hpp>
#include <shell/semver.hpp>

#include "config-tables.hpp"

namespace quillora {
namespace {

std::string text(std::string_view view) {
    return std::string(view);
}

std::vector<std::string> texts(std::span<const std::string_view> views) {
    return {views.begin(), views.end()};
}

shell::SecuritySettings security_settings() {
    shell::SecuritySettings security;
    // Without a policy in the tables the field keeps the default that SecuritySettings gives it,
    // which is different from setting an empty policy.
    if (tables::CONTENT_SECURITY_POLICY) {
        security.content_security_policy = text(*tables::CONTENT_SECURITY_POLICY);
    }
    security.freeze_prototype = tables::FREEZE_PROTOTYPE;
    for (const tables::Header& header : tables::EXTRA_HEADERS) {
        security.extra_headers.emplace_back(text(header.name), text(header.value));
    }
    security.messaging = tables::ISOLATED_MESSAGING ? shell::SecuritySettings::Messaging::Isolated
                                                    : shell::SecuritySettings::Messaging::Direct;
    security.global_command_object = tables::GLOBAL_COMMAND_OBJECT;
    security.local_file_protocol = tables::LOCAL_FILE_PROTOCOL;
    return security;
}

std::optional<shell::RgbaImage> default_window_icon() {
    auto icon = shell::default_window_icon(tables::ICON_ICO);
    // A bad icon costs only a warning and an empty optional, so the rest of the configuration is
    // still built.
    if (!icon) {
        std::fprintf(stderr, "Aviso: no se pudo cargar el icono de la ventana: %s\n",
                     icon.error().c_str());
        return std::nullopt;
    }
    // The icon is moved out of the local result, which avoids copying its pixels.
    return std::move(*icon);
}

}  // namespace

shell::PackedAssets packed_assets() {
    shell::PackedAssets::Files files;
    for (const tables::PackedFile& file : tables::PACKED_FILES) {
        // The bytes are passed on as stored, still Brotli-compressed; nothing is unpacked here.
        files.emplace(text(file.key), file.stored);
    }
    return shell::PackedAssets(std::move(files));
}

shell::AppConfiguration materialise_configuration(shell::PackedAssets assets) {
    shell::AppConfiguration config;
    // The generator has already checked the version text, so this parse succeeds.
    config.identity = {
        .name = text(tables::PRODUCT_NAME),
        .version =
            shell::parse_semantic_version(tables::VERSION_TEXT).value_or(shell::SemanticVersion{}),
        .authors = text(tables::AUTHORS),
        .description = text(tables::DESCRIPTION),
        .package_name = text(tables::PACKAGE_NAME)};
    config.version_text = text(tables::VERSION_TEXT);
    config.identifier = text(tables::IDENTIFIER);
    // Taken by value and moved, so a caller that moves its table in pays for no copy of the map.
    config.assets = std::move(assets);
    config.default_window_icon = default_window_icon();
    config.security = security_settings();
    // Each table row becomes one grant, in table order; an empty windows or webviews span gives an
    // empty list.
    for (const tables::GrantedCommand& granted : tables::GRANTED_COMMANDS) {
        config.command_grants.push_back({.command = text(granted.command),
                                         .windows = texts(granted.windows),
                                         .webviews = texts(granted.webviews),
                                         .local = granted.local});
    }
    return config;
}

}  // namespace quillora
