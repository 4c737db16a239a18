/*
 * Holds what sets the setup program and the Agent apart when both are fetched through QuonProduct.
 * The two Make functions fill the parameters from the Locator, the JSON parser supplies tags and
 * update method for the product that needs a configuration, and the last function turns a
 * product's error code into a numbered exception.
 */
#include <algorithm>

#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/quon_product.h"
#include "bootstrapper/settings.h"
#include "build_number.h"
#include "platform/ascii_case.h"

namespace Bootstrapper {
namespace {

// The versions table's rows name regions in lower case; the product lowers
// them again on construction.
constexpr char kDefaultRegion[] = "us";

// Passes null on and answers null for anything but an object, so the calls can be nested: a path
// that breaks off at any level ends as null instead of an exception.
const nlohmann::json* Member(const nlohmann::json* value, const char* name) {
    if (value == nullptr || !value->is_object()) return nullptr;
    const auto it = value->find(name);
    return it == value->end() ? nullptr : &*it;
}

}  // namespace

void JsonProductConfigParser::Parse(const std::string& text) {
    if (text.empty()) return;
    try {
        value_ = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error&) {
        // The value held before stays.
    }
}

std::vector<std::string> JsonProductConfigParser::GetTags() {
    std::vector<std::string> tags;
    const nlohmann::json* list =
        Member(Member(Member(Member(&value_, "platform"), "win"), "config"), "tags");
    if (list == nullptr || !list->is_array()) return tags;
    for (const nlohmann::json& tag : *list) {
        if (tag.is_object() || tag.is_array()) continue;
        tags.push_back(tag.get<std::string>());  // null, booleans, numbers: type error 302
    }
    return tags;
}

std::string JsonProductConfigParser::GetUpdateMethod() {
    const nlohmann::json* method =
        Member(Member(Member(&value_, "all"), "config"), "update_method");
    if (method == nullptr) return {};
    // A method that is present but not a string throws here, whereas a missing one gives an empty
    // text, which FetchProductConfig reports.
    return method->get<std::string>();
}

QuonProduct::Params MakeSetupProductParams(Locator& locator) {
    QuonProduct::Params params;
    params.product = "bts";
    const std::string region = locator.GetRegion();
    params.urlRegion = region.empty() ? kDefaultRegion : region;
    // The setup product's row in the versions table is named by the product code, not by a region.
    params.rowRegion = Settings::Get().ProductCode;
    // Takes the higher of the running and the installed build: running 120 with 0 for an
    // unreadable installed program gives 120.
    params.currentBuild =
        std::max<int32_t>(KORVALEN_BUILD_NUMBER, locator.GetInstalledSetupBuild());
    params.storagePath = locator.GetSetupPatchFolder();
    params.needsProductConfig = false;
    return params;
}

QuonProduct::Params MakeAgentProductParams(Locator& locator) {
    QuonProduct::Params params;
    params.product = "agent";
    params.urlRegion = locator.GetRegion();
    params.rowRegion = params.urlRegion;
    // EU falls back to us; for us itself a second search for the same row would be pointless.
    params.fallbackRegion = platform::AsciiEqualIgnoringCase(params.urlRegion, "us") ? "" : "us";
    params.currentBuild = locator.GetInstalledAgentBuild(1);
    params.storagePath = locator.GetAgentFolder();
    params.needsProductConfig = true;
    return params;
}

// Never returns. For the two directory codes Download passes the storage path as the stage, so it
// can fill the "directory" field.
void RaiseQuonProductError(QuonProduct::ErrorCode code, const std::string& stage) {
    switch (code) {
        case QuonProduct::ERROR_BAD_DATA:
        case QuonProduct::ERROR_EMPTY_FILE:
            throw BootstrapperException(41);
        case QuonProduct::ERROR_DOWNLOAD:
        case QuonProduct::ERROR_MISSING_KEY:
            throw BootstrapperException(74);
        case QuonProduct::ERROR_CREATE_DIRECTORY:
            throw BootstrapperException(50, {{"directory", stage}});
        case QuonProduct::ERROR_NETWORK_DRIVE:
            throw BootstrapperException(15, {{"directory", stage}});
        case QuonProduct::ERROR_DISK_FULL:
            throw BootstrapperException(12);
        default:
            throw BootstrapperException(2000, {{"message", stage}});
    }
}

}  // namespace Bootstrapper
