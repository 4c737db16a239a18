/*
 * Turns one host name into numeric address texts, either by asking the embedding program's
 * callback or through the system resolver. Host and service are checked first, so both ways see
 * the same valid input. In the callback way the program answers through
 * quonResolveHostCallbackAddAddresses into a context on the stack, which filters by family and is
 * copied to the caller afterwards. Addresses are appended in both ways, and what the caller's
 * vector already held stays.
 */
#include "quon/src/download/dns_resolver.h"

#include <cstring>

#include "core/zc/zc_log.h"
#include "core/zc/zc_number.h"
#include "core/zc/zc_resolve.h"
#include "core/zc/zc_url.h"

namespace {

#define QUON_DNS_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)

// What the embedding program's resolver answers into.
struct AnswerContext {
    std::vector<std::string> addresses;
    // Starts as true, so a callback that never answers counts as a failure; the first accepted
    // address clears it.
    bool failed = true;
    uint8_t family = QUON_ADDRESS_FAMILY_ANY;
};

}  // namespace

// May be called several times during one resolution. The addresses add up, and the result covers
// all calls so far: once an address was taken, a later call with nothing usable still answers
// false.
bool quonResolveHostCallbackAddAddresses(void* answerContext, const char* const* addresses,
                                         uint32_t count) {
    AnswerContext* context = static_cast<AnswerContext*>(answerContext);
    for (uint32_t i = 0; i < count; ++i) {
        // A null entry is read as empty text and is not dereferenced.
        const char* text = addresses[i] ? addresses[i] : "";
        // Family "any" lets both checks run. With IPv4 asked for, "::1" fails both and is logged
        // as improperly formatted, although it is a valid IPv6 address.
        const bool v4 = context->family != QUON_ADDRESS_FAMILY_IPV6 && zcIsNumericAddress(2, text);
        const bool v6 = context->family != QUON_ADDRESS_FAMILY_IPV4 && zcIsNumericAddress(3, text);
        if (!v4 && !v6) {
            QUON_DNS_LOG(3, "Improperly formatted socket address during DNS resolution: %s", text);
            continue;
        }
        context->addresses.emplace_back(text);
        context->failed = false;
    }
    return context->failed;
}

quonResult quonResolveHost(std::vector<std::string>* addresses, const char* host,
                           const char* service, uint8_t addressFamily,
                           quonHostResolveCallback callback, void* userData) {
    const char* hostText = host ? host : "";
    zcUrl url;
    // The parsed host must equal the whole input, ignoring case, so a text that also carries a
    // scheme, port or path is refused.
    if (!url.Parse(hostText) || url.host == nullptr || !zcStrEqualNoCase(url.host, hostText)) {
        QUON_DNS_LOG(
            4, "Invalid url specified while performing host resolution for '%s'. Error (%d): %s",
            hostText, QUON_RESULT_INVALID_PARAMETER, quonResultText[QUON_RESULT_INVALID_PARAMETER]);
        return QUON_RESULT_INVALID_PARAMETER;
    }
    if (service == nullptr || service[0] == '\0') {
        QUON_DNS_LOG(4,
                     "Service must be specified in order to perform host resolution for '%s'. "
                     "Error (%d): %s",
                     hostText, QUON_RESULT_INVALID_PARAMETER,
                     quonResultText[QUON_RESULT_INVALID_PARAMETER]);
        return QUON_RESULT_INVALID_PARAMETER;
    }

    if (callback) {
        // The context ends with this block, so the answer function may be called only while the
        // callback is running.
        AnswerContext context;
        context.family = addressFamily;
        callback(userData, hostText, service, addressFamily, quonResolveHostCallbackAddAddresses,
                 &context);
        // Addresses that arrive after the callback returned are never read.
        for (std::string& a : context.addresses) addresses->push_back(std::move(a));
        return context.failed ? QUON_RESULT_UNKNOWN_FAILURE : QUON_RESULT_SUCCESS;
    }

    // No network start-up is needed on this platform; the system resolver is
    // ready.
    zcAddrInfoHints hints;
    // Translates the family into the numbers the hints take: 2 for IPv4, 3 for IPv6, 0 for no
    // restriction.
    hints.family = addressFamily == QUON_ADDRESS_FAMILY_IPV4   ? 2
                   : addressFamily == QUON_ADDRESS_FAMILY_IPV6 ? 3
                                                               : 0;
    zcAddrInfoList list;
    const int32_t error = zcGetAddrInfo(&hints, hostText, service, &list);
    if (error != 0 || list.status != zcAddrInfoSuccess) {
        static const char* const kStatusText[] = {"Success",          "Temporary failure",
                                                  "Host not found",   "Type not found",
                                                  "Invalid argument", "Failure"};
        // A call error takes precedence over the list's status. It always reads "Failure", as does
        // a status outside 0 to 5, which would fall outside the table.
        const int32_t code = error != 0 ? error : list.status;
        const char* text =
            error != 0 || list.status < 0 || list.status > 5 ? "Failure" : kStatusText[list.status];
        QUON_DNS_LOG(4, "Error while performing host resolution for '%s'. Error (%d): %s", hostText,
                     code, text);
        return QUON_RESULT_UNKNOWN_FAILURE;
    }
    // Success is judged by growth, since the vector may hold earlier addresses.
    size_t before = addresses->size();
    while (const addrinfo* entry = list.Next()) {
        char text[kZcAddressTextSize] = {};
        if (!zcAddrInfoAddressText(entry, text, sizeof(text))) continue;
        if (strlen(text) >= 256) {
            QUON_DNS_LOG(3, "Address too long while performing host resolution for '%s'", hostText);
            continue;
        }
        addresses->emplace_back(text);
    }
    return addresses->size() == before ? QUON_RESULT_UNKNOWN_FAILURE : QUON_RESULT_SUCCESS;
}
