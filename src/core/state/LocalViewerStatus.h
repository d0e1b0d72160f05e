#pragma once

#include <QUrl>
#include <optional>

// What other concerns read of the local board server: whether it listens,
// whether the user asked for it, and its share link. The local viewer host
// implements it; called on the main thread.
class LocalViewerStatus
{
public:
    virtual ~LocalViewerStatus() = default;

    // A server is listening.
    virtual bool isRunning() const = 0;
    // A start of the server has been requested.
    virtual bool hasAttemptedStart() const = 0;
    // http://localhost:<port>/?token=<token> while a server has a port.
    virtual std::optional<QUrl> shareURL() const = 0;
};
