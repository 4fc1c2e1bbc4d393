#pragma once

namespace parlowen {

// The small panel that shows while a share link is generated.
class ShareProgressPanel {
public:
    virtual ~ShareProgressPanel() = default;
    // Centred, floating, at the front without taking the focus.
    virtual void show() = 0;
    virtual void close() = 0;
};

}  // namespace parlowen
