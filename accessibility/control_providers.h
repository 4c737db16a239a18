#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/registry.h"

// The providers of the widgets, one class per layer kind, and the control
// patterns through which automation clients read and operate them.
namespace accessibility {

class InvokeProvider {
public:
    virtual int32_t Invoke() = 0;

protected:
    ~InvokeProvider() = default;
};

class ValueProvider {
public:
    virtual int32_t SetValue(const std::u16string& value) = 0;
    virtual int32_t GetValue(std::u16string* value) = 0;
    virtual int32_t GetIsReadOnly(bool* read_only) = 0;

protected:
    ~ValueProvider() = default;
};

// Toggle states: 0 off, 1 on.
class ToggleProvider {
public:
    virtual int32_t Toggle() = 0;
    virtual int32_t GetToggleState(int32_t* state) = 0;

protected:
    ~ToggleProvider() = default;
};

class SelectionItemProvider {
public:
    virtual int32_t Select() = 0;
    virtual int32_t AddToSelection() = 0;
    virtual int32_t RemoveFromSelection() = 0;
    virtual int32_t GetIsSelected(bool* selected) = 0;
    virtual int32_t GetSelectionContainer(BaseProvider** container) = 0;

protected:
    ~SelectionItemProvider() = default;
};

class SelectionProvider {
public:
    // One element per selected member, in selection order: its provider
    // (with an added reference), or null for a member without one.
    virtual int32_t GetSelection(std::vector<BaseProvider*>* selection) = 0;
    virtual int32_t GetCanSelectMultiple(bool* multiple) = 0;
    virtual int32_t GetIsSelectionRequired(bool* required) = 0;

protected:
    ~SelectionProvider() = default;
};

class RangeValueProvider {
public:
    virtual int32_t SetValue(double value) = 0;
    virtual int32_t GetValue(double* value) = 0;
    virtual int32_t GetIsReadOnly(bool* read_only) = 0;
    virtual int32_t GetMaximum(double* value) = 0;
    virtual int32_t GetMinimum(double* value) = 0;
    virtual int32_t GetLargeChange(double* value) = 0;
    virtual int32_t GetSmallChange(double* value) = 0;

protected:
    ~RangeValueProvider() = default;
};

// Labels and status lines.
class LabelProvider : public ControlProvider {
public:
    using ControlProvider::ControlProvider;

protected:
    const ClassRow* Row() const override;
};

// Enabled unless its state is 1; a disabled button refuses Invoke.
class ButtonProvider : public ControlProvider, public InvokeProvider {
public:
    using ControlProvider::ControlProvider;
    int32_t Invoke() override;

protected:
    const ClassRow* Row() const override;
    bool ClassProperty(int32_t property_id, Variant* value) const override;
};

// Toggled through the check box's own activation; sized by its image box
// and its label's text.
class CheckboxProvider : public ControlProvider, public ToggleProvider {
public:
    using ControlProvider::ControlProvider;
    int32_t Toggle() override;
    int32_t GetToggleState(int32_t* state) override;

protected:
    const ClassRow* Row() const override;
    void MeasureSize(float& width, float& height) const override;
};

// The filled fraction 0..1, read only.
class ProgressProvider : public ControlProvider, public RangeValueProvider {
public:
    using ControlProvider::ControlProvider;
    int32_t SetValue(double value) override;
    int32_t GetValue(double* value) override;
    int32_t GetIsReadOnly(bool* read_only) override;
    int32_t GetMaximum(double* value) override;
    int32_t GetMinimum(double* value) override;
    int32_t GetLargeChange(double* value) override;
    int32_t GetSmallChange(double* value) override;

protected:
    const ClassRow* Row() const override;
    bool ClassProperty(int32_t property_id, Variant* value) const override;
};

// Invoked as a click; its value is the resolved URL, read only; sized by its
// text.
class LinkProvider : public ControlProvider, public InvokeProvider, public ValueProvider {
public:
    using ControlProvider::ControlProvider;
    int32_t Invoke() override;
    int32_t SetValue(const std::u16string& value) override;
    int32_t GetValue(std::u16string* value) override;
    int32_t GetIsReadOnly(bool* read_only) override;

protected:
    const ClassRow* Row() const override;
    void MeasureSize(float& width, float& height) const override;
};

// A member of a radio panel: its parent and selection container are the
// panel's provider.
class RadioButtonProvider : public ControlProvider, public SelectionItemProvider {
public:
    using ControlProvider::ControlProvider;
    int32_t Navigate(int32_t direction, BaseProvider** result) override;
    int32_t Select() override;
    int32_t AddToSelection() override;
    int32_t RemoveFromSelection() override;
    int32_t GetIsSelected(bool* selected) override;
    int32_t GetSelectionContainer(BaseProvider** container) override;

protected:
    const ClassRow* Row() const override;
};

// The group of the language panel: its children are its radio buttons.
class RadioButtonPanelProvider : public ControlProvider, public SelectionProvider {
public:
    using ControlProvider::ControlProvider;
    int32_t Navigate(int32_t direction, BaseProvider** result) override;
    int32_t GetSelection(std::vector<BaseProvider*>* selection) override;
    int32_t GetCanSelectMultiple(bool* multiple) override;
    int32_t GetIsSelectionRequired(bool* required) override;

protected:
    const ClassRow* Row() const override;
};

// Turns a point of the window's client area into screen pixels; set by the
// window. Without one the client area lies at the screen's origin.
std::function<void(int32_t& x, int32_t& y)>& ClientToScreenHook();

// The factories of the classes above with their layer kinds: what the
// provider registry starts with. Kinds without one (plain layers, selectors,
// images, list items, frames) get no provider.
std::vector<std::pair<int32_t, ControlProviderFactory>> WidgetProviderFactories();
// Puts the factories above back into the registry (after a test replaced one).
void RegisterControlProviders();

}  // namespace accessibility
