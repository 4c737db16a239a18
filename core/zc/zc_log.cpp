#include "core/zc/zc_log.h"

#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/zc/zc_printf.h"

namespace {

// A channel: its name and a source that points at that copy of the name.
struct ChannelRecord {
    explicit ChannelRecord(const char* channel) : name(channel), source(name.c_str()) {}

    std::string name;
    tarn::log::Source source;
};

struct ChannelMap {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<ChannelRecord>, std::less<>> channels;
};

// Never destroyed: threads that still log while the process exits find their
// sources valid.
ChannelMap& Channels() {
    static ChannelMap* map = new ChannelMap;
    return *map;
}

int LevelOf(unsigned severity) {
    return severity >= 1 && severity <= 5 ? static_cast<int>(severity) : 0;
}

}  // namespace

tarn::log::Source& zcLogChannelSource(const char* channel) {
    ChannelMap& map = Channels();
    std::lock_guard<std::mutex> hold(map.lock);
    auto found = map.channels.find(std::string_view(channel));
    if (found != map.channels.end()) return found->second->source;
    auto record = std::make_unique<ChannelRecord>(channel);
    tarn::log::Source& source = record->source;
    map.channels.emplace(record->name, std::move(record));
    return source;
}

extern "C" void zcLogChannelPrintf(const char* channel, unsigned severity, const char*, int,
                                   const char* format, ...) {
    tarn::log::Message message(zcLogChannelSource(channel), LevelOf(severity));
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Terminated also when the engine rejects the format: the part formatted
    // so far is logged.
    if (zcVSNPrintf(text, sizeof text, format, arguments) < 0 && !format) text[0] = '\0';
    va_end(arguments);
    message << static_cast<const char*>(text);
}
