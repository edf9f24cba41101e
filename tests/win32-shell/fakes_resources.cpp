// The stand-in web view's resource filters and the host's answers to them.

#include "fakes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

namespace {

// WebView2's filter patterns: "*" stands for any run of characters, "?" for exactly one
// (ICoreWebView2 AddWebResourceRequestedFilter).
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
    // star is the position of the last "*" passed (npos: none yet), and resume is the text
    // position where the pattern after it was last tried.
    std::size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (star != std::wstring_view::npos) {
            // On a mismatch the last "*" takes one more character and the rest of the pattern is
            // tried again from there. With "a*c" on "abcc", "c" fails at text 1, matches at 2 with
            // text left over, and is retried at 3, where both end together.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so only stars may remain, each standing for nothing: "a*" matches "a".
    while (p < pattern.size() && pattern[p] == L'*') {
        ++p;
    }
    return p == pattern.size();
}

class Request final : public ComObject<ICoreWebView2WebResourceRequestStub> {
  public:
    explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        return co_string(L"GET", method);
    }

  private:
    std::wstring uri_;
};

// The fields are public because ask_for_resource reads them directly. The ComPtr holds its own
// reference to the stream, so the host may release its pointer after creating the response.
class Response final : public ComObject<ICoreWebView2WebResourceResponseStub> {
  public:
    Response(IStream* content, int status, std::wstring reason, std::wstring headers)
        : content(content),
          status(status),
          reason(std::move(reason)),
          headers(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* value) override {
        *value = status;
        return S_OK;
    }
    ComPtr<IStream> content;
    int status;
    std::wstring reason;
    std::wstring headers;
};

class ResourceArgs final : public ComObject<ICoreWebView2WebResourceRequestedEventArgsStub> {
  public:
    explicit ResourceArgs(std::wstring uri) : request_(make<Request>(std::move(uri))) {}
    // The copy adds a reference and Detach hands it to the caller, who must release it; request_
    // keeps its own.
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        *request = ComPtr<ICoreWebView2WebResourceRequest>(request_).Detach();
        return S_OK;
    }
    // A later put replaces an earlier one, and a null put leaves the request unanswered.
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = response;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        return S_OK;
    }
    // The pointer is borrowed: it stays valid only while these arguments hold the response.
    ICoreWebView2WebResourceResponse* response() const { return response_.Get(); }

  private:
    ComPtr<Request> request_;
    ComPtr<ICoreWebView2WebResourceResponse> response_;
};

// Rewinds first, since the host may have left the position at the end after writing. Reading stops
// at a failure or at zero bytes, and what was read until then is returned.
std::vector<std::uint8_t> stream_bytes(IStream* stream) {
    std::vector<std::uint8_t> bytes;
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    std::uint8_t chunk[4096];
    ULONG read = 0;
    while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0) {
        bytes.insert(bytes.end(), chunk, chunk + read);
    }
    return bytes;
}

}  // namespace

HRESULT WebView::AddWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
    // resource_filters and filter_sources run in parallel: entry i of one belongs to entry i of
    // the other, so both must grow and shrink together.
    resource_filters.emplace_back(uri);
    filter_sources.emplace_back(kinds);
    return S_OK;
}

namespace {

// Removes the first filter whose text equals uri exactly, with no wildcard matching, and its
// source kinds at the same index. A filter added twice needs two removals; an unknown one changes
// nothing, and the callers still return S_OK.
template <class List>
void erase_filter(
    List& filters,
    std::vector<std::optional<COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS>>& sources,
    LPCWSTR uri) {
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (filters[i] == uri) {
            filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(i));
            sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

}  // namespace

HRESULT WebView::RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    erase_filter(resource_filters, filter_sources, uri);
    return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(
    LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT,
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) {
    // The kinds are not compared, so this removes the same entry as the older call would.
    erase_filter(resource_filters, filter_sources, uri);
    return S_OK;
}

HRESULT WebView::add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                          EventRegistrationToken* token) {
    return keep(resource_requested_, handler, token);
}

HRESULT WebView::AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) {
    resource_filters.emplace_back(uri);
    // The empty entry keeps the two lists the same length.
    filter_sources.emplace_back(std::nullopt);
    return S_OK;
}

std::optional<WebView::Resource> WebView::request_resource(const std::wstring& uri) {
    return ask_for_resource(uri);
}

// Runs the handlers before it returns, without posting to the loop. The result is nullopt both
// when no filter matches and when no handler put a response.
std::optional<WebView::Resource> WebView::ask_for_resource(const std::wstring& uri) {
    // The event comes only for addresses that match a filter, by its wildcard pattern
    // (ICoreWebView2 AddWebResourceRequestedFilter).
    bool matched = false;
    for (const auto& filter : resource_filters) {
        matched = matched || wildcard_match(filter, uri);
    }
    if (!matched) {
        return std::nullopt;
    }
    auto args = make<ResourceArgs>(uri);
    // The handlers share one set of arguments, so the last response put is the one used.
    for (const auto& handler : resource_requested_) {
        handler->Invoke(this, args.Get());
    }
    // The cast relies on the response coming from Environment::CreateWebResourceResponse, which
    // makes a Response; an object of another class must not be put here.
    auto* response = static_cast<Response*>(args->response());
    if (response == nullptr) {
        return std::nullopt;
    }
    return Resource{response->status, response->headers, stream_bytes(response->content.Get())};
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                               LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
    *response = make<Response>(content, status, reason != nullptr ? reason : L"",
                               headers != nullptr ? headers : L"")
                    .Detach();
    return S_OK;
}

}  // namespace fakes
