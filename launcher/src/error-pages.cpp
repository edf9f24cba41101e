/*
 * Turns a failed load into a page of the launcher's own, shown in place of the address.
 * show_load_failure takes the failure from the shell, parses the address and picks an ErrorPage by
 * the kind of error and by whether the address is local. error_page_html then writes that value
 * out as one self-contained document, whose flags decide which buttons and which script it
 * carries. pages_we_show runs the same builders over sample addresses, so its list follows what
 * they return. Nothing is kept between calls.
 */
#include "error-pages.hpp"

#include <cstdio>
#include <utility>

#include "data-dir.hpp"
#include "navigation.hpp"
#include "server-contract.hpp"
#include "server-end.hpp"
#include "server.hpp"

namespace quillora {
namespace {

// Text placed in the page's HTML.
std::string html_text(std::string_view text) {
    // One pass over the input, so the ampersand of an entity just written is not escaped again:
    // "a<b&c" gives "a&lt;b&amp;c". With both quotes replaced, the result also fits inside an
    // attribute value.
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Text as a string literal of the page's script, safe inside a <script> element as well: no
// character of it can end the string or the element.
std::string script_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Without the cast, a platform with signed char would see the bytes of "ó" as negative,
        // below 0x20, and escape them; they must pass through unchanged as UTF-8.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool is_server_address(const url::Url& address) {
    return is_local_page(address) && address.port() == SERVER_PORT;
}

std::string reason_text(shell::LoadError error) {
    // No default case: Other, and a value outside the list, reach the general text at the end.
    switch (error) {
        case shell::LoadError::Unreachable:
            return "no responde";
        case shell::LoadError::TimedOut:
            return "tardó demasiado en responder";
        case shell::LoadError::Refused:
            return "el motor web no abre esta dirección";
        case shell::LoadError::Other:
            break;
    }
    return "error de carga";
}

// back_button is false in each page returned here, because only the caller knows whether there is
// history to go back to.
ErrorPage page_for(shell::LoadError error, const url::Url& address) {
    const bool local = is_local_page(address);
    switch (error) {
        case shell::LoadError::Unreachable:
            if (is_server_address(address)) {
                return {"El servidor de Quillora Local no responde",
                        "Se vuelve a intentar cada pocos segundos: la caja aparecerá en cuanto el "
                        "servidor responda.",
                        true, false, true};
            }
            return {"No hay respuesta en esta dirección",
                    local ? "Se vuelve a intentar cada pocos segundos." : "", true, false, local};
        case shell::LoadError::TimedOut:
            return {"La página tardó demasiado en responder",
                    local ? "Se vuelve a intentar cada pocos segundos." : "", true, false, local};
        case shell::LoadError::Refused:
            // No retry by itself even for a local address: it was the engine that refused it, not
            // a server that may come back.
            return {"Esta dirección no se puede abrir en Quillora Local", "", true, false, false};
        case shell::LoadError::Other:
            break;
    }
    return {"No se pudo cargar la página", "Pulse Reintentar para cargarla de nuevo.", true, false,
            false};
}

}  // namespace

// Retry and "Volver" are both off, so the reopen button is the only way on: an empty
// reopen_address would leave the page with no button.
ErrorPage server_ended_page(std::string reopen_address) {
    return {"El servidor de Quillora Local se ha detenido",
            "Pulse «Volver a abrir Quillora Local» para seguir trabajando.",
            false,
            false,
            false,
            std::move(reopen_address)};
}

// retry_by_itself stays off, since loading again unasked would restart the very loop this page
// stops.
ErrorPage crash_loop_page(bool back_button) {
    return {"La página se cerró inesperadamente varias veces",
            "Pulse Reintentar para cargarla de nuevo.", true, back_button, false};
}

std::vector<ShownPage> pages_we_show(const std::string& reopen_address) {
    const auto server = url::parse("http://127.0.0.1:" + std::to_string(SERVER_PORT) + "/");
    const auto local = url::parse("http://127.0.0.1:3000/informes");
    const auto outside = url::parse("http://127.0.0.2/");
    // The pointers refer to the three locals above, which outlive the loops.
    const std::pair<const char*, const url::Url*> addresses[] = {
        {"el servidor", &*server}, {"otra dirección local", &*local}, {"fuera", &*outside}};
    const shell::LoadError errors[] = {shell::LoadError::Unreachable, shell::LoadError::TimedOut,
                                       shell::LoadError::Refused, shell::LoadError::Other};
    std::vector<ShownPage> pages;
    // Four errors at three addresses give 12 pages; the two added after the loops make 14.
    for (const auto error : errors) {
        for (const auto& [where, address] : addresses) {
            // With "Volver" as well: a page with history shows every button there is.
            ErrorPage page = page_for(error, *address);
            page.back_button = true;
            pages.push_back({reason_text(error) + " (" + where + ")", page, *address});
        }
    }
    pages.push_back({"cierres repetidos de la página", crash_loop_page(true), *server});
    pages.push_back({"servidor detenido", server_ended_page(reopen_address), *server});
    return pages;
}

std::string error_page_html(const ErrorPage& page, const url::Url& address) {
    const std::string href(address.href());
    std::string html =
        "<!DOCTYPE html><html lang=\"es\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>";
    html += html_text(page.title);
    html +=
        "</title><style>"
        "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
        "background:#f3f4f6;color:#1f2937;font:18px system-ui,sans-serif}"
        "main{max-width:36em;padding:2em;background:#fff;border-radius:12px;"
        "box-shadow:0 2px 12px #0002}"
        "h1{font-size:1.4em;margin:0 0 .6em}p{line-height:1.5}"
        ".address{color:#6b7280;font-size:.85em;word-break:break-all}"
        "button{font:inherit;padding:.6em 1.4em;margin:.4em .6em 0 0;border-radius:8px;"
        "border:1px solid #9ca3af;background:#fff;cursor:pointer}"
        "button.main{background:#1d4ed8;border-color:#1d4ed8;color:#fff}"
        // The keyboard's place must show on every button, the blue one included.
        "button:focus-visible{outline:3px solid #1d4ed8;outline-offset:3px}"
        "</style></head><body><main><h1>";
    html += html_text(page.title);
    html += "</h1>";
    if (!page.advice.empty()) {
        html += "<p>" + html_text(page.advice) + "</p>";
    }
    html += "<p class=\"address\">" + html_text(href) + "</p><p>";
    // This button precedes Reintentar in the document, so it would get the focus if a page asked
    // for both.
    if (!page.reopen_address.empty()) {
        html +=
            "<button class=\"main\" id=\"reabrir\" autofocus>Volver a abrir Quillora "
            "Local</button>";
    }
    if (page.retry_button) {
        html += "<button class=\"main\" id=\"reintentar\" autofocus>Reintentar</button>";
    }
    if (page.back_button) {
        html += "<button id=\"volver\">Volver</button>";
    }
    // The script follows the buttons, so they already exist when it looks them up. The address
    // goes through script_string here because entities are not decoded inside a script element.
    html += "</p></main><script>\"use strict\";const address=" + script_string(href) + ";";
    // replace() puts the address in this page's history entry instead of adding one, so "Volver"
    // still leads to the page before.
    html +=
        "const retry=document.getElementById(\"reintentar\");"
        "if(retry){retry.onclick=()=>location.replace(address);}"
        "const back=document.getElementById(\"volver\");"
        "if(back){back.onclick=()=>history.back();}";
    // Same condition as the button's: without the button, the lookup would give null and the error
    // would stop the script before the timer below is set.
    if (!page.reopen_address.empty()) {
        html += "document.getElementById(\"reabrir\").onclick=()=>location.assign(" +
                script_string(page.reopen_address) + ");";
    }
    // With no-cors, a reply of whatever status fulfils the fetch, a 500 included; only a network
    // failure rejects it, and the empty handler leaves that to the next round. no-store keeps a
    // cached copy from passing for an answer. The interval is written in milliseconds, 3 s as
    // 3000.
    if (page.retry_by_itself) {
        // Any answer at all means the server is back: its page is loaded, and if that fails
        // again this page comes back with it.
        html +=
            "setInterval(()=>{fetch(address,{cache:\"no-store\",mode:\"no-cors\"})"
            ".then(()=>location.replace(address),()=>{});}," +
            std::to_string(std::chrono::milliseconds(AUTO_RETRY_INTERVAL).count()) + ");";
    }
    html += "</script></body></html>";
    return html;
}

void show_load_failure(shell::App& app, shell::Page& page, const shell::LoadFailure& failure) {
    const std::string detail = failure.detail.empty() ? "" : " (" + failure.detail + ")";
    auto address = url::parse(failure.address);
    // The null test must come first, and the log line uses the raw text, as there may be no parsed
    // address.
    if (!address || (address->scheme() != "http" && address->scheme() != "https")) {
        // A file or another program's address from the till's page: the page stays as it is.
        append_launcher_log("No se abrió " + failure.address + " en la ventana: " +
                            reason_text(failure.error) + detail + ". La página sigue.");
        return;
    }
    auto* server = app.state<LocalServerState>();
    // local_server_ended is asked last, only for an unreachable load at the server's own address
    // with a server state present; other failures get the ordinary page below.
    if (server != nullptr && is_server_address(*address) &&
        failure.error == shell::LoadError::Unreachable && local_server_ended(*server)) {
        page.show_error_page(error_page_html(server_ended_page(reopen_address(app)), *address),
                             *address);
        return;
    }
    append_launcher_log("No se pudo cargar " + std::string(address->href()) + ": " +
                        reason_text(failure.error) + detail + ".");
    ErrorPage shown = page_for(failure.error, *address);
    // Set before the HTML is built, which reads the flag to decide on "Volver".
    shown.back_button = page.can_go_back();
    page.show_error_page(error_page_html(shown, *address), *address);
}

}  // namespace quillora
