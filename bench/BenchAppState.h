/*
 * Builds an AppState over in-memory settings stores and the given data directory, then boots it
 * before the constructor returns. Its bootstrap coroutine runs while the constructor spins the Qt
 * event loop until the coroutine finishes, so state() only hands out a bootstrapped state.
 */
#pragma once

// The application state of a first run, its data in `dataDirectory` and its
// settings in memory, started up before the benchmark goes on.

#include "core/agents/BrimlockSessionTerminator.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppState.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <memory>

class BenchAppState
{
public:
    explicit BenchAppState(const QString &dataDirectory)
    {
        AppStateOptions options;
        options.dataDirectory = dataDirectory;
        options.standardDefaults = &m_standard;
        options.legacyDefaults = &m_legacy;
        options.notificationOutput = [](const QString &) {};
        m_state
            = std::make_unique<AppState>(m_settings, std::make_unique<BrimlockSessionTerminator>(), std::move(options));
        bool booted = false;
        // The flag is taken by reference; it stays alive because the loop below waits for the
        // coroutine to set it.
        auto boot = [](AppState &state, bool &booted) -> QCoro::Task<> {
            auto bootstrapping = state.bootstrap();
            co_await std::move(bootstrapping);
            booted = true;
        };
        boot(*m_state, booted);
        // If the bootstrap never completes, this loop never ends.
        while (!booted)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    AppState &state() { return *m_state; }

private:
    MemorySettingsStore m_settings;
    MemorySettingsStore m_standard;
    MemorySettingsStore m_legacy;
    // Declared after the stores so it is destroyed before them, since its options point at
    // m_standard and m_legacy.
    std::unique_ptr<AppState> m_state;
};
