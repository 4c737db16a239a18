#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "accessibility/registry.h"

struct _AtkObject;

// The window as the desktop's accessibility toolkit sees it: an application
// object with one frame for the registry's current root, and one accessible
// object per control provider below it. Each object holds a reference on its
// provider, never a layer: a provider whose layer or screen is gone answers
// "element not available", and its object then reports itself defunct. UI
// thread only.
namespace accessibility::atk {

class Tree {
public:
    struct Options {
        std::string application_name;               // the application's accessible name
        std::function<std::string()> window_title;  // the frame's name
    };

    explicit Tree(Options options);
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree();

    // The application object (the toolkit's root), owned by the tree.
    _AtkObject* application() const { return application_; }
    // The frame of the current root, or null while there is none.
    _AtkObject* frame() const { return frame_; }

    // Follows the registry: when its root is not the frame's, the old frame
    // and its objects go defunct and leave the application (window destroy),
    // and a frame for the new root joins it (window create).
    void Sync();

    // Passes one raised event on as the toolkit's signal: focus, the range
    // value, the toggle state; window opened and closed follow from Sync.
    void Deliver(BaseProvider* provider, const Event& event);

    // The object standing for a provider (made on first use), or null when
    // the provider is not under the current root. Owned by the tree.
    _AtkObject* Wrap(BaseProvider* provider);

    // The children of an object as the providers navigate: the frame's are
    // the root's controls in navigation order (radio buttons belong to their
    // panel), a panel's are its radio buttons.
    std::vector<_AtkObject*> ChildrenOf(_AtkObject* object);

    const Options& options() const { return options_; }

private:
    void Retire();

    Options options_;
    _AtkObject* application_ = nullptr;
    _AtkObject* frame_ = nullptr;
    BaseProvider* root_ = nullptr;  // the frame's root, held
    std::map<BaseProvider*, _AtkObject*> objects_;
    _AtkObject* focused_ = nullptr;
};

// Makes the tree the one that the toolkit's root and the objects belong to
// (one per process, while the bridge runs; null when none).
void SetCurrentTree(Tree* tree);

// Installs the toolkit's side of ATK: the root (the current tree's
// application), the toolkit's name, and global event listeners as emission
// hooks on the ATK signals, through which atk-bridge hears of every change.
void InstallToolkit();

}  // namespace accessibility::atk
