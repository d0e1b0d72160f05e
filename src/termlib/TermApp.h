// The library's app and configuration objects.
#pragma once

#include "core/terminal/tessaron_term_abi.h"
#include "termlib/KeyEncoder.h"

#include <vector>

namespace termlib {

class TermSurface;

// ghostty_config_load_file may run several times, and each load adds to the same keybinds.
struct TermConfig
{
    Keybinds keybinds;
    bool finalized = false;
};

class TermApp
{
public:
    // Copies both the runtime record and the keybinds, so the configuration may be freed once the
    // app exists.
    TermApp(const tessaron_term_runtime_config &runtime, const TermConfig &config)
        : runtime(runtime), keybinds(config.keybinds)
    {
    }
    void tick();

    const tessaron_term_runtime_config runtime;
    const Keybinds keybinds;
    // Holds surfaces added by ghostty_surface_new after a successful start and removed by
    // ghostty_surface_free.
    std::vector<TermSurface *> surfaces;
};

} // namespace termlib
