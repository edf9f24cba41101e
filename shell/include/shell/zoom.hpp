#pragma once
// A window's zoom, where 1.0 is 100 %. Without a zoom handler the engine's default holds
// (100 %, not kept).

namespace shell {

// The window shows its first page at `initial`, keeps the zoom across navigations, and holds
// it within [min, max]; Ctrl++, Ctrl+- and Ctrl+wheel step it, Ctrl+0 puts it back to 1.0.
struct ZoomBounds {
    double initial = 1.0;
    double min = 0.5;
    double max = 3.0;
    // `factor` held within [min, max]; 1.0 for a value that is not a number.
    double held(double factor) const;
};

class ZoomHandler {
  public:
    virtual ~ZoomHandler() = default;
    // Asked once, when the window is made.
    virtual ZoomBounds bounds() = 0;
    // Each change, with the new factor, on the loop's thread: keep it short.
    virtual void changed(double factor) = 0;
};

}  // namespace shell
