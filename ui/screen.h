#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/focus_list.h"
#include "ui/layer.h"

// A screen of the installer window and its loader: the layers of a screen are
// described by an embedded JSON layout ("screen.<name>.json", type "JSON").
namespace ui {

class Selectable;

class Screen {
public:
    explicit Screen(std::string name) : name(std::move(name)) {}
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    // The layers go before the focus order that points at them is cleared.
    ~Screen();

    // The layer entered under the id (exactly), or null.
    Layer* FindLayer(const std::string& id) const;
    // The same, when the layer is of the kind asked for; a layer of another
    // kind answers null as a missing one does.
    template <typename T>
    T* FindLayer(const std::string& id) const {
        return dynamic_cast<T*>(FindLayer(id));
    }

    // Appends a layer made outside the document (the language panel's
    // buttons) and makes its accessibility provider.
    Layer* AddLayer(std::unique_ptr<Layer> layer);

    Layer* captured = nullptr;  // took the last mouse press
    Layer* hovered = nullptr;   // under the mouse
    FocusList focus_order;
    std::vector<std::unique_ptr<Layer>> layers;  // back to front
    std::map<std::string, Layer*> name_map;
    std::string name;
};

// The outcome of a load: the screen, or null with the reason when the layout
// holds a value of the wrong type for its attribute (a layout without the
// resource, or one that is not JSON, gives a screen without layers).
struct ScreenLoad {
    std::unique_ptr<Screen> screen;
    std::string error;
};

// Loads the embedded layout of the screen; the "language" screen's panel is
// filled with the string table's languages.
ScreenLoad LoadScreen(const std::string& name);

// Creates the layers of the layout text in the screen. Answers false, with
// the reason, when an attribute has a value of the wrong type.
bool BuildScreen(Screen& screen, std::string_view text, std::string* error);

// When the object holds the key, moves its value into `out` and answers true.
bool JsonGetValue(nlohmann::json& object, const std::string& key, nlohmann::json& out);

// Reads the selectable attributes of a layout object into the item,
// including its label, and lays it out at its position.
void ReadSelectable(const nlohmann::json& attributes, Selectable& item);

}  // namespace ui
