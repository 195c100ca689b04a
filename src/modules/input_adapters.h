#pragma once
// How a block's run takes over the caller's Context and hands it back.
//
// MultiInputAdapter: an array's elements become the run's "input" items ("input_type"
// "multiple"); anything else becomes the one item ("single"). DefaultInputAdapter: the run
// Context is the caller's tree itself; an array is refused. Both move, never copy.
#include <functional>

#include "data/context/v2/context.h"

namespace qel::modules {

class InputAdapter {
public:
    virtual ~InputAdapter();
    virtual void wrap(data::context::v2::Context& caller, data::context::v2::Context& run) = 0;
    virtual void unwrap(data::context::v2::Context& run, data::context::v2::Context& caller) = 0;
};

class MultiInputAdapter : public InputAdapter {
public:
    void wrap(data::context::v2::Context& caller, data::context::v2::Context& run) override;
    void unwrap(data::context::v2::Context& run, data::context::v2::Context& caller) override;
};

class DefaultInputAdapter : public InputAdapter {
public:
    void wrap(data::context::v2::Context& caller, data::context::v2::Context& run) override;
    void unwrap(data::context::v2::Context& run, data::context::v2::Context& caller) override;
};

// Runs `step` on a copy of `caller` (an image's pixels are shared with it, not copied). When it
// succeeds, the copy's result moves into `caller` in place (moveIntoPlace), so that the members and
// elements the result keeps stay the caller's own Contexts; when it fails, `caller` was not touched
// and the failure goes on.
void keepOnFailure(data::context::v2::Context& caller, const std::function<void(data::context::v2::Context&)>& step);

// Erases the working keys (those holding '@') of a map, or of each map element of an array.
void eraseWorkingKeys(data::context::v2::Context& context);

}  // namespace qel::modules
