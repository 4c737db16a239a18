#pragma once

#include <string>
#include <vector>

// The proxy of a transfer, found from the user's proxy settings before every
// transfer.
namespace qpa::analytics::http {

// Replaces the list with the entries of a proxy list text such as
// "http=p1:80;https=p2:443": the text (cut to 259 bytes of UTF-8) is split at
// every ';', nothing trimmed, and each piece goes through AddProxyEntry.
void ParseProxyList(const char16_t* text, std::vector<std::string>* list);

// Appends at most one entry: a piece without '=' as it stands; of a piece
// with '=' (split at every '='), the second part when the first is "http" in
// any letter case; nothing for an empty piece or another scheme.
void AddProxyEntry(const std::string& piece, std::vector<std::string>* list);

struct ProxyChoice {
    std::string proxy;   // empty: a direct connection
    std::string bypass;  // hosts that never use the proxy (curl's no_proxy form)
};

// The proxy for a transfer to `url`: for an https URL the list's "https="
// entry when it has one; otherwise the first entry of the user's manual proxy
// list. An empty URL, or settings without a usable entry, give none.
ProxyChoice DiscoverProxy(const std::string& url);

}  // namespace qpa::analytics::http
