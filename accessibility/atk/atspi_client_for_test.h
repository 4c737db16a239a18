#pragma once

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

// A screen reader's side of the accessibility tests, through libatspi: the
// events it hears and the walk of the desktop's tree. It runs on the default
// main context of the process, which nothing else may drive meanwhile.
namespace accessibility::atk::testing {

using Clock = std::chrono::steady_clock;

struct Heard {
    std::string type;
    std::string source;  // the source's name, read once the event is looked at
    int detail1 = 0;
    AtspiAccessible* object = nullptr;  // the source (held), until its name is read
};

// Hears the events a screen reader asks for while it lives.
class EventListener {
public:
    static constexpr const char* kTypes[] = {"focus:",
                                             "window:",
                                             "object:state-changed:focused",
                                             "object:state-changed:checked",
                                             "object:property-change:accessible-value",
                                             "object:children-changed"};

    EventListener() {
        atspi_init();
        listener_ = atspi_event_listener_new(
            [](AtspiEvent* event, void* self) {
                static_cast<EventListener*>(self)->Record(event);
                g_boxed_free(ATSPI_TYPE_EVENT, event);
            },
            this, nullptr);
        for (const char* type : kTypes)
            EXPECT_TRUE(atspi_event_listener_register(listener_, type, nullptr)) << type;
    }
    // Nothing is heard once it is gone.
    ~EventListener() {
        for (const char* type : kTypes) atspi_event_listener_deregister(listener_, type, nullptr);
        g_object_unref(listener_);
        for (Heard& h : heard_)
            if (h.object) g_object_unref(h.object);
    }
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // Runs the main context until the event arrives (from `from` on).
    // With detail1 >= 0, only an event with that detail counts.
    const Heard* WaitFor(const std::string& type, size_t from, int detail1 = -1) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (size_t i = from; i < heard_.size(); ++i)
                if (heard_[i].type == type && (detail1 < 0 || heard_[i].detail1 == detail1))
                    return &Named(heard_[i]);
            if (Clock::now() >= end) return nullptr;
            Pump(10);
        }
    }

    // Waits for a switch of windows heard from `from` on: a window:create
    // with a window:destroy before it and a focus event after it. Focus
    // events of what came before may still be on their way, so the order is
    // read from the window events on. Empty when it came, else what is
    // missing and what was heard.
    std::string SwitchOfWindows(size_t from) {
        if (!WaitFor("window:create", from)) return "no window:create: " + Describe(from);
        const std::vector<std::string> types = TypesSince(from);
        const auto created = std::find(types.begin(), types.end(), "window:create");
        if (std::find(types.begin(), created, "window:destroy") == created)
            return "no window:destroy before the create: " + Describe(from);
        if (!WaitFor("focus:", from + static_cast<size_t>(created - types.begin()) + 1))
            return "no focus after the create: " + Describe(from);
        return "";
    }

    // The types heard from `from` on, in order.
    std::vector<std::string> TypesSince(size_t from) const {
        std::vector<std::string> types;
        for (size_t i = from; i < heard_.size(); ++i) types.push_back(heard_[i].type);
        return types;
    }
    size_t heard() const { return heard_.size(); }
    std::string Describe(size_t from) {
        std::string text;
        for (size_t i = from; i < heard_.size(); ++i) Named(heard_[i]);
        for (size_t i = from; i < heard_.size(); ++i)
            text += heard_[i].type + "(" + heard_[i].source + ", " +
                    std::to_string(heard_[i].detail1) + ") ";
        return text;
    }

    // Dispatches for at most `ms`: returns early once something arrived.
    void Pump(int ms) {
        GMainContext* context = g_main_context_default();
        GSource* timeout = g_timeout_source_new(static_cast<guint>(ms));
        g_source_set_callback(
            timeout, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timeout, context);
        g_main_context_iteration(context, TRUE);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_source_destroy(timeout);
        g_source_unref(timeout);
    }

private:
    // No bus call from inside the event's delivery: libatspi dispatches
    // further messages while it waits and loses some of their memory.
    void Record(AtspiEvent* event) {
        Heard h{event->type ? event->type : "", "", event->detail1, nullptr};
        if (event->source) h.object = ATSPI_ACCESSIBLE(g_object_ref(event->source));
        heard_.push_back(h);
    }

    Heard& Named(Heard& h) {
        if (!h.object) return h;
        gchar* name = atspi_accessible_get_name(h.object, nullptr);
        h.source = name ? name : "";
        g_free(name);
        g_object_unref(h.object);
        h.object = nullptr;
        return h;
    }

    AtspiEventListener* listener_ = nullptr;
    // A deque: what WaitFor answers stays put while more events arrive.
    std::deque<Heard> heard_;
};

inline std::string NameOf(AtspiAccessible* object) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(object, &error);
    std::string result = name ? name : "";
    g_free(name);
    if (error) g_error_free(error);
    return result;
}

inline AtspiRole RoleOf(AtspiAccessible* object) {
    return atspi_accessible_get_role(object, nullptr);
}

inline std::vector<AtspiAccessible*> ChildrenOf(AtspiAccessible* object) {
    std::vector<AtspiAccessible*> children;
    const gint count = atspi_accessible_get_child_count(object, nullptr);
    for (gint i = 0; i < count; ++i)
        if (AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr))
            children.push_back(child);
    return children;
}

inline void Unref(std::vector<AtspiAccessible*>& objects) {
    for (AtspiAccessible* o : objects) g_object_unref(o);
    objects.clear();
}

// The application on the desktop, and its frame (both referenced), or null.
inline AtspiAccessible* FindApplication(const std::string& name) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    auto apps = ChildrenOf(desktop);
    for (AtspiAccessible* app : apps)
        if (!found && NameOf(app) == name) found = ATSPI_ACCESSIBLE(g_object_ref(app));
    Unref(apps);
    g_object_unref(desktop);
    return found;
}

inline AtspiAccessible* FrameOf(AtspiAccessible* app) {
    atspi_accessible_clear_cache(app);
    return atspi_accessible_get_child_at_index(app, 0, nullptr);
}

// The first object below `root` (depth first) with the role and name.
inline AtspiAccessible* Find(AtspiAccessible* root, AtspiRole role, const std::string& name) {
    auto children = ChildrenOf(root);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* child : children) {
        if (RoleOf(child) == role && NameOf(child) == name)
            found = ATSPI_ACCESSIBLE(g_object_ref(child));
        else
            found = Find(child, role, name);
        if (found) break;
    }
    Unref(children);
    return found;
}

// The first child of `parent` with the role (referenced), or null.
inline AtspiAccessible* ChildWithRole(AtspiAccessible* parent, AtspiRole role) {
    auto children = ChildrenOf(parent);
    AtspiAccessible* found = nullptr;
    for (AtspiAccessible* child : children)
        if (!found && RoleOf(child) == role) found = ATSPI_ACCESSIBLE(g_object_ref(child));
    Unref(children);
    return found;
}

inline bool HasState(AtspiAccessible* object, AtspiStateType state) {
    atspi_accessible_clear_cache(object);
    AtspiStateSet* set = atspi_accessible_get_state_set(object);
    const bool has = set && atspi_state_set_contains(set, state);
    if (set) g_object_unref(set);
    return has;
}

inline bool DoAction(AtspiAccessible* object) {
    AtspiAction* action = atspi_accessible_get_action_iface(object);
    if (!action) return false;
    GError* error = nullptr;
    const bool done = atspi_action_do_action(action, 0, &error);
    if (error) g_error_free(error);
    g_object_unref(action);
    return done;
}

// Whether a call that no cache answers reaches the object without an error.
inline bool Answers(AtspiAccessible* object, std::string* error_text = nullptr) {
    GError* error = nullptr;
    AtspiRect* rect =
        atspi_component_get_extents(ATSPI_COMPONENT(object), ATSPI_COORD_TYPE_SCREEN, &error);
    if (rect) g_free(rect);
    const bool ok = error == nullptr;
    if (error) {
        if (error_text) *error_text = error->message;
        g_error_free(error);
    }
    return ok;
}

}  // namespace accessibility::atk::testing
