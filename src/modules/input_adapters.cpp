/*
 * Moves the caller's data into the form a run works on and back again, and guards the caller
 * against failed runs. Wrap must come before unwrap on the same run, since the multiple-input
 * adapter records there whether it was given an array.
 */
#include "modules/input_adapters.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "data/context/v2/move_into_place.h"

namespace qel::modules {

using data::context::v2::Context;

InputAdapter::~InputAdapter() = default;

void MultiInputAdapter::wrap(Context& caller, Context& run) {
    if (caller.isArray()) {
        run["input"] = std::move(caller);
        // Keeps an array of one item distinct from a bare item, so unwrap returns the same shape.
        run["input_type"] = std::string("multiple");
        return;
    }
    Context items = Context::createArray();
    items.push_back(std::move(caller));
    run["input"] = std::move(items);
    run["input_type"] = std::string("single");
}

void MultiInputAdapter::unwrap(Context& run, Context& caller) {
    const std::string type = run.get<std::string>("input_type", std::string("single"));
    if (type == "multiple") {
        caller = std::move(run["input"]);
        return;
    }
    caller = std::move(run["input"][0]);
}

void DefaultInputAdapter::wrap(Context& caller, Context& run) {
    // Checked before the move, so a refused array stays with the caller.
    if (caller.isArray()) throw std::runtime_error("multiple input is not supported");
    run = std::move(caller);
}

void DefaultInputAdapter::unwrap(Context& run, Context& caller) { caller = std::move(run); }

void keepOnFailure(Context& caller, const std::function<void(Context&)>& step) {
    // The step works on a copy; if it throws, the caller's Context is never written.
    Context run = caller;
    step(run);
    data::context::v2::moveIntoPlace(caller, std::move(run));
}

void eraseWorkingKeys(Context& context) {
    if (context.isArray()) {
        for (Context& element : context) eraseWorkingKeys(element);
        return;
    }
    if (!context.isObject()) return;
    // Keys are gathered first because erasing during the walk could invalidate the iterator.
    std::vector<std::string> working;
    for (auto it = context.kvbegin(); it != context.kvend(); ++it)
        if (it.key().find('@') != std::string::npos) working.push_back(it.key());
    for (const std::string& key : working) context.erase(key);
}

}  // namespace qel::modules
